import { useEffect, useRef } from "react";
import { listen, onFocusChanged, type Unlisten } from "../host";

function useLatest<T>(value: T) {
  const ref = useRef(value);
  useEffect(() => {
    ref.current = value;
  });
  return ref;
}

function useRegistration(register: () => Promise<Unlisten>, key: string) {
  useEffect(() => {
    const stop = register();
    // The stop function may come after the unmount: it is called as soon as it is there.
    return () => void stop.then((unlisten) => unlisten());
  }, [key]);
}

/** Listens to a native event while the component is mounted; the handler gets the payload. */
export function useNativeEvent<T>(event: string, handler: (payload: T) => void) {
  const latest = useLatest(handler);
  useRegistration(() => listen<T>(event, (envelope) => latest.current(envelope.payload)), event);
}

/** Follows the keyboard focus of this page's window while the component is mounted. */
export function useWindowFocus(handler: (focused: boolean) => void) {
  const latest = useLatest(handler);
  useRegistration(() => onFocusChanged((envelope) => latest.current(envelope.payload)), "focus");
}
