// The microphone list and test of the main window, shared by the dictation lesson and the
// settings page. The native test is one at a time: each start replaces the running one.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke } from "./host";
import { pushLevel } from "./level-meter";
import { useNativeEvent } from "./usage";

export type Microphone = { id: string; name: string };
export type MicTestEvent = { name: string; level: number; open: boolean; problem: string | null };

export const MIC_TEST = "mic-test";

// The native test ends by itself after a minute, with no closing event: a page that shows its
// meter keeps its own timer, so that the meter never stands still on a test that is over.
export const MIC_TEST_LIMIT_MS = 60_000;

export const listMicrophones = () => invoke<Microphone[]>("list_microphones");
export const setMicrophone = (microphone: string | null) => invoke<null>("set_microphone", { microphone });
const startMicTest = (microphone: string | null) => invoke<null>("start_mic_test", { microphone });
const stopMicTest = () => invoke<null>("stop_mic_test");

/** The microphones as listed at mount and at each `refresh`; a failed listing keeps the last. */
export function useMicrophones() {
  const [microphones, setMicrophones] = useState<Microphone[]>([]);
  const live = useRef(true);
  const refresh = useCallback(() => {
    listMicrophones().then(
      (list) => live.current && setMicrophones(list),
      () => {},
    );
  }, []);
  useEffect(() => {
    live.current = true;
    refresh();
    return () => {
      live.current = false;
    };
  }, [refresh]);
  return { microphones, refresh };
}

/**
 * One microphone test as a page sees it. Every start carries a token, so that an answer that
 * comes after the page moved on acts only on what the page still wants: a start answered after
 * `stop` is stopped then (the stop could not be sent while the start was pending, or it would
 * reach the native side first), and the failure of a start that was left or replaced writes
 * nothing. The test is stopped when its user goes away.
 */
export function useMicTest() {
  const [levels, setLevels] = useState<number[]>([]);
  const [last, setLast] = useState<MicTestEvent | null>(null);
  const [error, setError] = useState("");
  const [testing, setTesting] = useState(false);
  // token: the latest start; wanted: a test is wanted since that start; running: it was answered.
  const session = useRef({ token: 0, wanted: false, running: false, mounted: true });

  useNativeEvent<MicTestEvent>(MIC_TEST, (event) => {
    if (!session.current.wanted) return;
    setLast(event);
    setLevels((old) => pushLevel(old, event.level));
  });

  /** Starts a test; `renew` replaces the running one and keeps the meter's history on screen. */
  const start = useCallback((microphone: string | null, renew = false) => {
    const current = session.current;
    const token = ++current.token;
    current.wanted = true;
    if (!renew) {
      setLevels([]);
      setLast(null);
    }
    setError("");
    startMicTest(microphone).then(
      () => {
        if (token !== current.token) return;
        if (!current.wanted) {
          void stopMicTest().catch(() => {});
          return;
        }
        current.running = true;
        if (current.mounted) setTesting(true);
      },
      (failure) => {
        if (token !== current.token || !current.wanted) return;
        current.wanted = false;
        current.running = false;
        if (!current.mounted) return;
        setError(String(failure));
        setTesting(false);
      },
    );
  }, []);

  const stop = useCallback(() => {
    const current = session.current;
    if (!current.wanted) return;
    current.wanted = false;
    if (current.mounted) setTesting(false);
    if (!current.running) return;
    current.running = false;
    void stopMicTest().catch(() => {});
  }, []);

  useEffect(() => {
    session.current.mounted = true;
    return () => {
      stop();
      session.current.mounted = false;
    };
  }, [stop]);

  return { levels, last, error, testing, start, stop };
}
