// The native side as the built pages meet it, for the browser tests: the bootstrap object the
// host injects, and scripted answers to the commands. Runs in the page before its scripts.
export function installNative({ label, settings, skills, placement, machine, fixed = {} }) {
  const calls = [];
  const runs = [];
  // Answers a test sets as plain values (`fixed`, or `answer` later), and calls it holds back.
  const values = { ...fixed };
  const held = new Map();
  const answers = {
    bar_glass: () => false,
    resize_bar: () => null,
    list_skills: () => skills,
    get_settings: () => settings,
    engine_placement: () => placement,
    engine_status: () => ({ state: "ready" }),
    machine_info: () => machine,
    set_engine_mode: (args) => {
      settings.engineMode = args.mode;
      return null;
    },
    insert_result: () => null,
    finish_dictation: () => null,
    cancel_dictation: () => null,
    hide_popup: () => null,
    hide_toast: () => null,
    open_main: () => null,
    "host:write_text": () => null,
    "host:version": () => "0.3.1",
  };
  const bridge = {
    label,
    version: "0.3.1",
    pending: [],
    receive(message) {
      bridge.pending.push(message);
    },
    post(message) {
      const call = JSON.parse(JSON.stringify(message));
      calls.push({ cmd: call.cmd, args: call.args, at: performance.now() });
      if (call.cmd === "run") {
        runs.push({ id: call.id, channel: call.args.onEvent.__sorvelChannel, sent: 0 });
        return;
      }
      if (held.has(call.cmd)) {
        held.get(call.cmd).push(call.id);
        return;
      }
      const answer = Object.hasOwn(values, call.cmd) ? () => values[call.cmd] : answers[call.cmd];
      setTimeout(() => {
        if (answer) bridge.receive({ kind: "reply", id: call.id, ok: true, value: answer(call.args) ?? null });
        else bridge.receive({ kind: "reply", id: call.id, ok: false, error: `Commande inconnue : ${call.cmd}` });
      }, 1);
    },
  };
  window.__SORVEL__ = bridge;
  window.__native = {
    calls,
    answer(cmd, value) {
      values[cmd] = value;
    },
    hold(cmd) {
      held.set(cmd, []);
    },
    /** Answers the held calls of a command (an `error` text refuses them) and stops holding it. */
    release(cmd, value, error) {
      for (const id of held.get(cmd) ?? [])
        bridge.receive(error ? { kind: "reply", id, ok: false, error } : { kind: "reply", id, ok: true, value: value ?? null });
      held.delete(cmd);
    },
    emit(name, payload) {
      bridge.receive({ kind: "event", name, payload });
    },
    stream(texts) {
      const run = runs[runs.length - 1];
      const send = (message) => bridge.receive({ kind: "channel", channel: run.channel, index: run.sent++, message });
      if (run.sent === 0) send({ type: "engine", kind: "local" });
      for (const text of texts) send({ type: "delta", text });
    },
    finish(error) {
      const run = runs[runs.length - 1];
      if (error) bridge.receive({ kind: "reply", id: run.id, ok: false, error });
      else {
        bridge.receive({ kind: "channel", channel: run.channel, index: run.sent++, message: { type: "done" } });
        bridge.receive({ kind: "reply", id: run.id, ok: true, value: null });
      }
    },
  };
}
