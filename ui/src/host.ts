// The page side of the bridge to the native host. The host injects `window.__SORVEL__` at
// document start; everything the pages say to native code and hear from it goes through here.

export type Envelope<T = unknown> = { event: string; payload: T };
export type EventHandler<T = unknown> = (envelope: Envelope<T>) => void;
export type Unlisten = () => void;

type Bootstrap = {
  label: string;
  version: string;
  probe?: boolean;
  post(message: unknown): void;
  receive(message: unknown): void;
  pending: unknown[];
};

type Incoming =
  | { kind: "reply"; id: number; ok: true; value: unknown }
  | { kind: "reply"; id: number; ok: false; error: string }
  | { kind: "event"; name: string; payload: unknown }
  | { kind: "channel"; channel: number; index: number; message: unknown };

declare global {
  interface Window {
    __SORVEL__?: Bootstrap;
  }
}

const FOCUS_EVENT = "sorvel://focus";

type Receiver = { deliver(index: number, message: unknown): void; close(): void };
type Call = { resolve(value: unknown): void; reject(error: string): void; channels: Receiver[] };

const calls = new Map<number, Call>();
const listeners = new Map<string, Set<EventHandler<never>>>();
// The events of each name that came while nobody listened to it, oldest first, for the first
// listener to come: the popup may be told to show the bar, or a dictation may start, before its
// page has mounted, and neither the summon nor any step of the dictation must be lost. Bounded,
// for the names that a page never listens to (a dictation's two minutes are far below it).
const HELD_PER_EVENT = 4096;
const held = new Map<string, Envelope[]>();
const channels = new Map<number, Receiver>();
let lastCall = 0;
let lastChannel = 0;

const bootstrap = typeof window === "undefined" ? undefined : window.__SORVEL__;

/** The label of the window this page runs in ("main" or "popup"), set natively. */
export const windowLabel: string = bootstrap?.label ?? "";

export class Channel<T = unknown> {
  readonly id = ++lastChannel;
  onmessage: (message: T) => void;
  private next = 0;
  private early = new Map<number, T>();

  constructor(onmessage: (message: T) => void = () => {}) {
    this.onmessage = onmessage;
    channels.set(this.id, this);
  }

  toJSON() {
    return { __sorvelChannel: this.id };
  }

  /** Stops delivery; later messages of this channel are dropped. */
  close() {
    channels.delete(this.id);
    this.early.clear();
  }

  deliver(index: number, message: unknown) {
    if (index < this.next) return;
    this.early.set(index, message as T);
    while (this.early.has(this.next) && channels.has(this.id)) {
      const current = this.early.get(this.next) as T;
      this.early.delete(this.next);
      this.next += 1;
      // Messages come to the page several in one script: one that fails must not stop the next.
      try {
        this.onmessage(current);
      } catch (error) {
        console.error(error);
      }
    }
  }
}

function channelsIn(value: unknown, found: Receiver[] = [], depth = 0): Receiver[] {
  if (value instanceof Channel) found.push(value);
  else if (value && typeof value === "object" && depth < 8)
    for (const item of Object.values(value)) channelsIn(item, found, depth + 1);
  return found;
}

// Pasted text may hold a lone UTF-16 surrogate; JSON.stringify writes it as an escape that the
// native reader refuses, so every string of a call (keys included) is made well-formed first.
function wellFormed(text: string): string {
  return text.replace(/[\uD800-\uDBFF][\uDC00-\uDFFF]|[\uD800-\uDFFF]/g, (unit) =>
    unit.length === 2 ? unit : "\uFFFD",
  );
}

function wellFormedCopy(value: unknown): unknown {
  return JSON.parse(
    JSON.stringify(value, (_key, item: unknown) => {
      if (typeof item === "string") return wellFormed(item);
      if (item && typeof item === "object" && !Array.isArray(item))
        return Object.fromEntries(Object.entries(item).map(([key, inner]) => [wellFormed(key), inner]));
      return item;
    }),
  );
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/** Calls a native command; resolves with its answer or rejects with its French error text. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    if (!bootstrap) {
      reject("Le pont vers l'application est absent.");
      return;
    }
    const id = ++lastCall;
    const owned = channelsIn(args);
    calls.set(id, { resolve: resolve as (value: unknown) => void, reject, channels: owned });
    try {
      bootstrap.post(wellFormedCopy({ kind: "invoke", id, cmd, args }));
    } catch (error) {
      calls.delete(id);
      for (const channel of owned) channel.close();
      reject(errorText(error));
    }
  });
}

/** Starts listening to a native event; resolves to the function that stops it. */
export function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  const own = handler as EventHandler<never>;
  set.add(own);
  const waiting = held.get(event);
  if (waiting) {
    held.delete(event);
    queueMicrotask(() => {
      for (const envelope of waiting) {
        if (set.has(own)) own(envelope as Envelope<never>);
        else dispatchEvent(envelope);
      }
    });
  }
  const stop = () => {
    set.delete(own);
    if (set.size === 0 && listeners.get(event) === set) listeners.delete(event);
  };
  return Promise.resolve(stop);
}

/** Follows the keyboard focus of this page's window: the payload is true when it gains it. */
export function onFocusChanged(handler: EventHandler<boolean>): Promise<Unlisten> {
  return listen<boolean>(FOCUS_EVENT, handler);
}

/**
 * Under the test harness only: notes on the document when the frame showing what `what` caused
 * has been painted (ms since 1970), for timing native events to the screen. A task queued from
 * an animation frame runs once that frame is out.
 */
export function notePainted(what: string) {
  if (!bootstrap?.probe) return;
  requestAnimationFrame(() =>
    setTimeout(() => {
      document.documentElement.dataset.painted = `${what} ${performance.timeOrigin + performance.now()}`;
    }),
  );
}

/** Writes text to the system clipboard. */
export function writeText(text: string): Promise<null> {
  return invoke<null>("host:write_text", { text, label: null });
}

/** The application's version text. */
export function getVersion(): Promise<string> {
  return invoke<string>("host:version");
}

function dispatchEvent(envelope: Envelope) {
  const set = listeners.get(envelope.event);
  if (!set || set.size === 0) {
    const queue = held.get(envelope.event) ?? [];
    queue.push(envelope);
    if (queue.length > HELD_PER_EVENT) queue.shift();
    held.set(envelope.event, queue);
    return;
  }
  for (const handler of [...set]) {
    try {
      handler(envelope as Envelope<never>);
    } catch (error) {
      console.error(error);
    }
  }
}

function receive(raw: unknown) {
  const message = (typeof raw === "string" ? JSON.parse(raw) : raw) as Incoming;
  switch (message.kind) {
    case "reply": {
      const call = calls.get(message.id);
      if (!call) return;
      calls.delete(message.id);
      // A command's answer comes after every message of its channels: nothing more will come.
      for (const channel of call.channels) channel.close();
      if (message.ok) call.resolve(message.value ?? null);
      else call.reject(String(message.error));
      return;
    }
    case "event":
      dispatchEvent({ event: message.name, payload: message.payload });
      return;
    case "channel":
      channels.get(message.channel)?.deliver(message.index, message.message);
      return;
  }
}

if (bootstrap) {
  const pending = bootstrap.pending.splice(0);
  bootstrap.receive = receive;
  for (const message of pending) receive(message);
}
