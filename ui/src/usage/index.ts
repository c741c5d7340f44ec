// The module both pages share: command wrappers, design pieces and the rules pages must apply
// the same way.
export * from "./commands";
export * from "./design";
export * from "./engine";
export * from "./events";
export * from "./logic";
export type * from "./types";
