// The state of a page's controller: replaced as a whole on every change, so a view compares it
// by identity, with every listener told of each change.
export class PageState<S extends object> {
  private snapshot: S;
  private readonly listeners = new Set<(state: S) => void>();

  constructor(initial: S) {
    this.snapshot = initial;
  }

  get state(): S {
    return this.snapshot;
  }

  subscribe(listener: (state: S) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  protected set(patch: Partial<S>): void {
    this.snapshot = { ...this.snapshot, ...patch };
    this.changed();
    for (const listener of this.listeners) listener(this.snapshot);
  }

  // Runs after each change, before the listeners hear of it.
  protected changed(): void {}
}
