import { test } from "node:test";
import assert from "node:assert/strict";
import { PageState } from "../../src/pageState.ts";

type State = { phase: string; count: number; routes: string[]; note?: string };

class Controller extends PageState<State> {
  update(patch: Partial<State>): void {
    this.set(patch);
  }
}

test("a patch is a change, and its listeners hear of it, only when a value differs from the state's", () => {
  const routes = ["tokyo"];
  const cases: [string, Partial<State>, boolean][] = [
    ["the same values", { phase: "idle", count: 0 }, false],
    ["the same list", { routes }, false],
    ["nothing", {}, false],
    ["an absent key left absent", { note: undefined }, false],
    ["one value of several", { phase: "idle", count: 1 }, true],
    ["an equal but new list", { routes: ["tokyo"] }, true],
    ["a key the state lacked", { note: "" }, true],
  ];
  for (const [name, patch, changes] of cases) {
    const controller = new Controller({ phase: "idle", count: 0, routes });
    const before = controller.state;
    const heard: State[] = [];
    controller.subscribe((state) => heard.push(state));
    controller.update(patch);
    assert.equal(heard.length, changes ? 1 : 0, name);
    assert.equal(controller.state === before, !changes, name);
    if (changes) assert.deepEqual(controller.state, { ...before, ...patch }, name);
  }
});
