import { useEffect, useRef } from "react";

export const PRACTICE_TEXT =
  "je vous remerci pour vote retour, je reviens vers vous au plus vite concernant les dépence du service.";

/**
 * The text area the real shortcut is tried on. It holds no state of the page: what the popup
 * inserts lands in it as in any other application. For writing, its text is selected so that
 * the main shortcut finds a selection to correct; for dictation it waits, focused and empty.
 */
export function PracticeNotepad({ mode }: { mode: "write" | "dictate" }) {
  const area = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    const field = area.current;
    if (!field) return;
    field.focus();
    if (mode === "write") field.select();
  }, [mode]);
  return (
    <div className="rounded-2xl border border-filet bg-white px-5 pt-4 pb-3 shadow-[0_10px_30px_-18px_rgba(20,24,42,0.35)]">
      <p aria-hidden="true" className="font-mono text-[11px] tracking-[0.18em] text-gris-clair uppercase">
        Bloc-notes d'entraînement
      </p>
      <textarea
        ref={area}
        rows={3}
        spellCheck={false}
        aria-label="Bloc-notes d'entraînement"
        defaultValue={mode === "write" ? PRACTICE_TEXT : ""}
        placeholder={mode === "dictate" ? "Le texte dicté arrivera ici…" : undefined}
        className="mt-2 w-full resize-none bg-transparent text-base leading-relaxed text-encre outline-none selection:bg-[#CDD9FF] placeholder:text-gris-clair"
      />
    </div>
  );
}
