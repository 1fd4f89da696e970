import { describe, expect, it } from "vitest";
import { comboOf } from "./shortcuts";

const key = (k: string, mods: { ctrl?: boolean; meta?: boolean; alt?: boolean; shift?: boolean } = {}) => ({
  key: k, ctrlKey: !!mods.ctrl, metaKey: !!mods.meta, altKey: !!mods.alt, shiftKey: !!mods.shift,
});

describe("key combinations", () => {
  it.each([
    [key("z", { ctrl: true }), "Mod+Z"],
    [key("z", { meta: true }), "Mod+Z"],
    // With Shift a letter arrives upper-cased.
    [key("Z", { ctrl: true, shift: true }), "Mod+Shift+Z"],
    [key("y", { ctrl: true }), "Mod+Y"],
    // Shift is part of "?" (Shift+/), not a modifier of it.
    [key("?", { shift: true }), "?"],
    [key("Enter", { ctrl: true }), "Mod+Enter"],
    [key("Enter", { ctrl: true, shift: true }), "Mod+Shift+Enter"],
    [key("Backspace"), "Backspace"],
    [key("a", { alt: true }), "Alt+A"],
  ])("%o is %s", (e, combo) => {
    expect(comboOf(e)).toBe(combo);
  });
});
