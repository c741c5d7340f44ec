import { DiffText, LongText, StreamCaret, useLiveText, useWordDiff, type LiveText } from "../use-skill-run";
import { countWords, formatNumber } from "../usage";
import { keepFocus } from "./frame";

export type ResultPanelProps = {
  // The answer once written; while it streams, `live` holds what was written so far.
  output: string;
  live: LiveText;
  streaming: boolean;
  error: string | null;
  diffWith: string | null;
  replaced: string | null;
  asks: readonly string[];
  version: number;
  onUndo?: () => void;
  engineReady: boolean;
  // The run finished without writing anything.
  empty?: boolean;
};

function statusLine({ output, streaming, error, diffWith, replaced, engineReady, empty }: ResultPanelProps, corrections: number | null, unchanged: boolean) {
  if (error !== null || empty) return "";
  if (output === "") return engineReady ? "sorvel réfléchit…" : "L'IA locale se charge…";
  if (streaming) return "sorvel écrit…";
  if (corrections !== null && diffWith !== null) {
    if (unchanged) return "Aucune correction : le texte est déjà correct";
    return corrections > 1 ? `${formatNumber(corrections)} corrections` : `${corrections} correction`;
  }
  if (replaced !== null) return `${formatNumber(countWords(replaced))} → ${formatNumber(countWords(output))} mots`;
  return `${formatNumber(countWords(output))} mots`;
}

export const EMPTY_ANSWER = "sorvel n'a rien écrit : reformule ta demande ou réessaie.";

export function ResultPanel(props: ResultPanelProps) {
  const { streaming, error, diffWith, asks, version, onUndo } = props;
  const written = useLiveText(props.live);
  const output = streaming ? written : props.output;
  const diff = useWordDiff(diffWith, output, streaming);
  const unchanged = !streaming && diffWith !== null && output.trim() === diffWith.trim();
  // A long answer written faster than it was diffed is still being marked: its count comes after.
  const marking = !streaming && !unchanged && diff !== null && !diff.done;
  const status = statusLine(
    { ...props, output, streaming: streaming || marking },
    diff?.done ? diff.corrections : null,
    unchanged,
  );

  let body;
  if (error !== null) body = <p className="whitespace-pre-wrap text-destructive">{error}</p>;
  else if (props.empty) body = <p className="text-gris">{EMPTY_ANSWER}</p>;
  else if (output === "") body = <StreamCaret />;
  else if (diff && !unchanged) body = <DiffText head={diff.head} pieces={diff.fresh} tail={diff.tail} streaming={streaming} />;
  else
    body = (
      <p className="whitespace-pre-wrap leading-relaxed">
        <LongText tail={output} />
        {streaming && <StreamCaret />}
      </p>
    );

  return (
    <div className="px-3 pt-3 pb-2">
      <div className="mb-1.5 flex items-center justify-between gap-3 text-xs">
        <span className="text-gris-clair">{status}</span>
        {version > 1 && (
          <span className="font-semibold text-bleu">
            Version {version}
            {onUndo && (
              <>
                {" · "}
                <button type="button" className="hover:underline" onMouseDown={keepFocus} onClick={onUndo}>
                  revenir à la {version - 1}
                </button>
              </>
            )}
          </span>
        )}
      </div>
      <div
        data-testid="result-body"
        className="max-h-72 overflow-y-auto rounded-[12px] bg-white/75 px-3.5 py-2.5 text-sm text-encre ring-1 ring-encre/[0.06]"
      >
        {body}
      </div>
      {asks.length > 0 && (
        <ul aria-label="Retouches demandées" className="mt-2 flex flex-wrap justify-end gap-1.5">
          {asks.map((ask, index) => (
            <li key={index} className="rounded-[8px] bg-bleu/10 px-2 py-0.5 text-xs text-encre">
              {ask}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
