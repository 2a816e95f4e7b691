// A minimal Web Storage for modules that keep preferences.
export class MemoryStorage {
  private items = new Map<string, string>();
  getItem(key: string) {
    return this.items.has(key) ? this.items.get(key)! : null;
  }
  setItem(key: string, value: string) {
    this.items.set(key, String(value));
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
  clear() {
    this.items.clear();
  }
}

export function installStorage(): MemoryStorage {
  const storage = new MemoryStorage();
  (globalThis as any).localStorage = storage;
  return storage;
}
