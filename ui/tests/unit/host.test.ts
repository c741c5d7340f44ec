import { describe, expect, it, vi } from "vitest";
import { Channel, getVersion, invoke, listen, onFocusChanged, writeText } from "../../src/host";
import { insertResult, run, setBarSkills, setRemote, updateSkill } from "../../src/usage";
import { mockBridge } from "../support/bridge";

const turn = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("invoke", () => {
  it("posts the call with an empty argument object and resolves with the answer", async () => {
    const bridge = mockBridge().on("list_skills", () => [{ id: "corriger" }]);
    await expect(invoke("list_skills")).resolves.toEqual([{ id: "corriger" }]);
    expect(bridge.posted).toEqual([{ kind: "invoke", id: expect.any(Number), cmd: "list_skills", args: {} }]);
  });

  it("resolves with null for a command that answers nothing", async () => {
    mockBridge().on("hide_popup", () => undefined);
    await expect(invoke("hide_popup")).resolves.toBeNull();
  });

  it("rejects with the plain French text", async () => {
    mockBridge().on("set_shortcut", () => {
      throw "Ce raccourci sert déjà à la dictée.";
    });
    const error = await invoke("set_shortcut", { shortcut: "Alt+M" }).catch((reason: unknown) => reason);
    expect(error).toBe("Ce raccourci sert déjà à la dictée.");
  });

  it("matches each reply to its own call, whatever the order of the answers", async () => {
    const bridge = mockBridge();
    const first = invoke("a");
    const second = invoke("b");
    const [a, b] = bridge.posted;
    bridge.reply(b.id, "B");
    bridge.reply(a.id, "A");
    bridge.reply(a.id, "again");
    await expect(Promise.all([first, second])).resolves.toEqual(["A", "B"]);
  });

  it("offers the two host commands", async () => {
    const bridge = mockBridge()
      .on("host:write_text", () => null)
      .on("host:version", () => "0.3.1");
    await writeText("Bonjour");
    await expect(getVersion()).resolves.toBe("0.3.1");
    expect(bridge.posted.map(({ cmd, args }) => ({ cmd, args }))).toEqual([
      { cmd: "host:write_text", args: { text: "Bonjour", label: null } },
      { cmd: "host:version", args: {} },
    ]);
  });
});

describe("listen", () => {
  it("hands the envelope to the handler until stopped", async () => {
    const bridge = mockBridge();
    const seen: unknown[] = [];
    const stop = await listen("engine-status", (envelope) => seen.push(envelope));
    bridge.emit("engine-status", { state: "ready" });
    stop();
    bridge.emit("engine-status", { state: "starting" });
    expect(seen).toEqual([{ event: "engine-status", payload: { state: "ready" } }]);
  });

  it("unregisters a listener whose owner went away before the registration resolved", async () => {
    const bridge = mockBridge();
    const handler = vi.fn();
    const registration = listen("skills-changed", handler);
    void registration.then((stop) => stop());
    await turn();
    bridge.emit("skills-changed");
    expect(handler).not.toHaveBeenCalled();
  });

  it("keeps the events that nobody heard, in order, for the first listener to come", async () => {
    const bridge = mockBridge();
    bridge.emit("sorvel-dictation", { type: "start", holding: true });
    bridge.emit("sorvel-dictation", { type: "microphone", name: "Micro" });
    const first = vi.fn();
    const second = vi.fn();
    const stopFirst = await listen("sorvel-dictation", first);
    const stopSecond = await listen("sorvel-dictation", second);
    await turn();
    expect(first.mock.calls).toEqual([
      [{ event: "sorvel-dictation", payload: { type: "start", holding: true } }],
      [{ event: "sorvel-dictation", payload: { type: "microphone", name: "Micro" } }],
    ]);
    expect(second).not.toHaveBeenCalled();
    // Then the live ones reach both, and a listener that comes later has nothing held for it.
    bridge.emit("sorvel-dictation", { type: "micOpen" });
    expect(second).toHaveBeenCalledTimes(1);
    stopFirst();
    stopSecond();
    const late = vi.fn();
    const stopLate = await listen("sorvel-dictation", late);
    await turn();
    expect(late).not.toHaveBeenCalled();
    stopLate();
  });

  it("holds a bounded number of events of one name, the newest", async () => {
    const bridge = mockBridge();
    for (let i = 0; i < 4100; ++i) bridge.emit("engine-status", { i });
    const seen: number[] = [];
    const stop = await listen<{ i: number }>("engine-status", (envelope) => seen.push(envelope.payload.i));
    await turn();
    expect(seen.length).toBe(4096);
    expect(seen[0]).toBe(4);
    expect(seen.at(-1)).toBe(4099);
    stop();
  });

  it("follows the window's focus", async () => {
    const bridge = mockBridge();
    const focus: boolean[] = [];
    const stop = await onFocusChanged((envelope) => focus.push(envelope.payload));
    bridge.emit("sorvel://focus", true);
    bridge.emit("sorvel://focus", false);
    stop();
    expect(focus).toEqual([true, false]);
  });
});

describe("Channel", () => {
  it("serialises as a reference and delivers its messages in index order", async () => {
    const bridge = mockBridge();
    const got: unknown[] = [];
    const channel = new Channel((message) => got.push(message));
    const call = invoke("run", { request: {}, onEvent: channel });
    expect(bridge.posted[0].args.onEvent).toEqual({ __sorvelChannel: channel.id });
    bridge.send(channel.id, 2, "c");
    bridge.send(channel.id, 0, "a");
    expect(got).toEqual(["a"]);
    bridge.send(channel.id, 1, "b");
    bridge.send(channel.id, 1, "b again");
    expect(got).toEqual(["a", "b", "c"]);
    bridge.reply(bridge.posted[0].id, null);
    await call;
    bridge.send(channel.id, 3, "after the answer");
    expect(got).toEqual(["a", "b", "c"]);
  });

  it("goes on with the next messages when a handler fails on one", async () => {
    const bridge = mockBridge();
    const got: unknown[] = [];
    const failed = vi.spyOn(console, "error").mockImplementation(() => {});
    const channel = new Channel((message) => {
      if (message === "bad") throw new Error("bad");
      got.push(message);
    });
    const call = invoke("run", { request: {}, onEvent: channel });
    // Several messages come to the page in one script: a throw would end it there.
    expect(() => ["bad", "a", "b"].forEach((message, index) => bridge.send(channel.id, index, message))).not.toThrow();
    bridge.reply(bridge.posted[0].id, null);
    await expect(call).resolves.toBeNull();
    expect(got).toEqual(["a", "b"]);
    expect(failed).toHaveBeenCalledTimes(1);
    failed.mockRestore();
  });
});

describe("command wrappers", () => {
  it.each([
    ["insert_result without its second argument", () => insertResult("Salut"), { text: "Salut", keepInClipboard: false }],
    ["set_remote", () => setRemote("https://x", "k"), { url: "https://x", token: "k" }],
    ["set_bar_skills", () => setBarSkills(["corriger", "|"]), { skills: ["corriger", "|"] }],
    ["update_skill", () => updateSkill("a", { title: "T" } as never), { id: "a", draft: { title: "T" } }],
  ])("%s sends its argument keys", (_, call, args) => {
    void call();
    expect(mockBridge().posted[0].args).toEqual(args);
  });

  it("run hands deltas, engine and notices to their handlers and nothing else", async () => {
    const bridge = mockBridge();
    const onDelta = vi.fn();
    const onEngine = vi.fn();
    const done = run({ skill: "corriger", text: "x", consigne: null, history: [] }, { onDelta, onEngine });
    const { id, args } = bridge.posted[0];
    const channel = (args.onEvent as { __sorvelChannel: number }).__sorvelChannel;
    const messages = [
      { type: "engine", kind: "local" },
      { type: "notice", message: "sans handler" },
      { type: "delta", text: "Bon" },
      { type: "inconnu" },
      { type: "delta", text: "jour" },
      { type: "done" },
    ];
    messages.forEach((message, index) => bridge.send(channel, index, message));
    bridge.reply(id, null);
    await expect(done).resolves.toBeNull();
    expect(onDelta.mock.calls).toEqual([["Bon"], ["jour"]]);
    expect(onEngine.mock.calls).toEqual([["local"]]);
  });

  it("run sends well-formed text: a lone surrogate of pasted text becomes U+FFFD, a pair stays", () => {
    const bridge = mockBridge();
    const history = [{ role: "user" as const, content: "\uDE00 fin" }];
    void run({ skill: "corriger", text: "a\uD83D b 😀 c\uDC00", consigne: "x\uD800", history }, { onDelta: vi.fn() });
    const { request } = bridge.posted[0].args as { request: { text: string; consigne: string; history: unknown } };
    expect(request.text).toBe("a\uFFFD b 😀 c\uFFFD");
    expect(request.consigne).toBe("x\uFFFD");
    expect(request.history).toEqual([{ role: "user", content: "\uFFFD fin" }]);
    expect(bridge.posted[0].args.onEvent).toEqual({ __sorvelChannel: expect.any(Number) });
  });
});

describe("start-up", () => {
  it("handles in order what the native side sent before the module loaded", async () => {
    vi.resetModules();
    const bridge = mockBridge();
    bridge.receive = (message) => void bridge.pending.push(message);
    bridge.emit("sorvel-glass", true);
    bridge.emit("sorvel-glass", false);
    const host = await import("../../src/host");
    const seen: unknown[] = [];
    await host.listen("sorvel-glass", (envelope) => seen.push(envelope.payload));
    await turn();
    expect(seen).toEqual([true, false]);
    expect(bridge.pending).toEqual([]);
    expect(host.windowLabel).toBe("popup");
  });
});
