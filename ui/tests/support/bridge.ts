// A stand-in for the native side of the bridge, installed as window.__SORVEL__ before the page
// modules load. Posted messages go through JSON as they would to the real host.
type Posted = { kind: "invoke"; id: number; cmd: string; args: Record<string, unknown> };
type Handler = (args: Record<string, any>, call: Posted) => unknown;

export class MockBridge {
  label = "popup";
  version = "0.3.1";
  pending: unknown[] = [];
  posted: Posted[] = [];
  handlers = new Map<string, Handler>();
  receive: (message: unknown) => void = (message) => void this.pending.push(message);
  /** Calls whose handler has not run yet. */
  queued = 0;

  post(message: unknown) {
    const call = JSON.parse(JSON.stringify(message)) as Posted;
    this.posted.push(call);
    const handler = this.handlers.get(call.cmd);
    if (!handler) return;
    // Answers come later, on their own turn, as from the native main loop.
    this.queued += 1;
    setTimeout(async () => {
      this.queued -= 1;
      try {
        this.reply(call.id, await handler(call.args, call));
      } catch (error) {
        this.fail(call.id, String(error));
      }
    }, 0);
  }

  /** Answers every call of a command with this function's result (a throw rejects). */
  on(cmd: string, handler: Handler) {
    this.handlers.set(cmd, handler);
    return this;
  }

  calls(cmd: string) {
    return this.posted.filter((call) => call.cmd === cmd);
  }

  reply(id: number, value: unknown) {
    this.receive({ kind: "reply", id, ok: true, value: value ?? null });
  }

  fail(id: number, error: string) {
    this.receive({ kind: "reply", id, ok: false, error });
  }

  emit(name: string, payload: unknown = null) {
    this.receive({ kind: "event", name, payload });
  }

  send(channel: number, index: number, message: unknown) {
    this.receive({ kind: "channel", channel, index, message });
  }

  reset() {
    this.queued = 0;
    this.posted = [];
    this.handlers.clear();
  }
}

export function mockBridge(): MockBridge {
  return window.__SORVEL__ as unknown as MockBridge;
}
