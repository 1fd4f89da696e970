// What the properties column shows: the flow, or one item of it; and what
// every view of the flow in the middle column is given.

import type { Definition } from "./definition";
import type { Catalogue } from "./nodespec";

export type Selection =
  | { kind: "flow" }
  | { kind: "node"; id: string }
  | { kind: "level"; id: string }
  | { kind: "connection"; id: string }
  | { kind: "step"; id: string }
  | { kind: "layout" };

export interface FlowViewProps {
  def: Definition;
  catalogue: Catalogue;
  selection: Selection;
  // Ids of the items that validation issues name.
  marked: Set<string>;
  // Ids of the picked nodes (several when picked with Shift or a box).
  picked: Set<string>;
  onSelect: (s: Selection) => void;
}
