import type { Skill } from "../../src/usage";

/** A skill as the native side lists it, with only what a test cares about filled in. */
export const makeSkill = (id: string, extra: Partial<Skill> = {}): Skill => ({
  id,
  title: id,
  description: "",
  needsText: true,
  ask: null,
  showDiff: false,
  newText: false,
  icon: null,
  custom: false,
  ...extra,
});
