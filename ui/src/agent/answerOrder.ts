// Agent-service state answers overlap (an event's reload, an action's own answer). Every request is
// numbered when it is sent and an answer is applied only when no later-sent request's answer has
// been applied yet, so an older answer never replaces a newer one.
export class AnswerOrder {
  private sent = 0;
  private applied = 0;

  next(): number {
    this.sent += 1;
    return this.sent;
  }

  // True when the answer to request `ticket` may be applied; it then becomes the newest applied.
  accept(ticket: number): boolean {
    if (ticket <= this.applied) return false;
    this.applied = ticket;
    return true;
  }
}
