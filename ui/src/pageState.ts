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

  // A patch that changes nothing is no change: the view is not drawn again for it.
  protected set(patch: Partial<S>): void {
    const current = this.snapshot as Record<string, unknown>;
    if (Object.entries(patch).every(([key, value]) => Object.is(current[key], value))) return;
    this.snapshot = { ...this.snapshot, ...patch };
    this.changed();
    for (const listener of this.listeners) listener(this.snapshot);
  }

  // Runs after each change, before the listeners hear of it.
  protected changed(): void {}
}
