// The editable list of the bar's keys: rows move by pointer drag or Alt + arrows, and every
// change goes out as a whole new layout through `onChange`.
import { useEffect, useRef, useState, type CSSProperties, type KeyboardEvent, type PointerEvent } from "react";
import { Add, Close, Draggable, Edit } from "@carbon/icons-react";
import { DuoGlyph, glyphFor } from "../skill-icons";
import { KeyCap, SEPARATOR, type Skill } from "../usage";
import { dropIndex, keyNumbers, moveItem, rowShift, settleOffset, type Drag } from "./drag";

export const SETTLE_MS = 160;
const EASE = "transform 160ms cubic-bezier(.2,.8,.2,1)";

export function EditSkillButton({ skill, onEdit, className = "" }: { skill: Skill; onEdit: (id: string) => void; className?: string }) {
  return (
    <button
      type="button"
      title="Modifier"
      aria-label={`Modifier ${skill.title}`}
      onClick={() => onEdit(skill.id)}
      className={`flex size-7 shrink-0 items-center justify-center rounded-md text-gris hover:bg-alterne hover:text-encre ${className}`}
    >
      <Edit size={16} aria-hidden={true} />
    </button>
  );
}

/** Where each row stands in the order it would have once dropped. */
function previewIndex(index: number, from: number, landing: number): number {
  if (index === from) return landing;
  if (landing > from && index > from && index <= landing) return index - 1;
  if (landing < from && index >= landing && index < from) return index + 1;
  return index;
}

type BarEditorProps = {
  layout: string[];
  skills: Skill[];
  free: number;
  onChange: (layout: string[]) => void;
  onEdit: (id: string) => void;
  /** Told when a drag starts and ends, so that the owner holds back reloads meanwhile. */
  onDragging?: (dragging: boolean) => void;
};

export function BarEditor({ layout, skills, free, onChange, onEdit, onDragging }: BarEditorProps) {
  // While settling, the landing index is the one of the release, not recomputed from the offset.
  const [drag, setDrag] = useState<(Drag & { landing?: number }) | null>(null);
  const rows = useRef<(HTMLDivElement | null)[]>([]);
  const timer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(timer.current), []);
  const byId = new Map(skills.map((skill) => [skill.id, skill]));
  const numbers = keyNumbers(layout);
  const landing = drag ? (drag.landing ?? dropIndex(drag)) : -1;
  const shownNumbers = drag ? keyNumbers(moveItem(layout, drag.from, landing)) : numbers;

  const end = (next: string[] | null) => {
    setDrag(null);
    onDragging?.(false);
    if (next) onChange(next);
  };
  const onPointerDown = (index: number, event: PointerEvent<HTMLDivElement>) => {
    if (event.button !== 0 || drag) return;
    if ((event.target as HTMLElement).closest("button")) return;
    const boxes = rows.current.slice(0, layout.length).map((row) => row!.getBoundingClientRect());
    event.currentTarget.setPointerCapture?.(event.pointerId);
    onDragging?.(true);
    setDrag({
      from: index,
      startY: event.clientY,
      dy: 0,
      tops: boxes.map((box) => box.top),
      heights: boxes.map((box) => box.height),
      settling: false,
    });
  };
  const onPointerMove = (event: PointerEvent<HTMLDivElement>) => {
    if (drag && !drag.settling) setDrag({ ...drag, dy: event.clientY - drag.startY });
  };
  const onPointerUp = () => {
    if (!drag || drag.settling) return;
    if (landing === drag.from) return end(null);
    setDrag({ ...drag, settling: true, landing, dy: settleOffset(drag.from, landing, drag.tops, drag.heights) });
    const next = moveItem(layout, drag.from, landing);
    timer.current = window.setTimeout(() => end(next), SETTLE_MS);
  };
  const onPointerCancel = () => {
    if (drag && !drag.settling) end(null);
  };
  const onKeyDown = (index: number, event: KeyboardEvent<HTMLDivElement>) => {
    if (!event.altKey || (event.key !== "ArrowUp" && event.key !== "ArrowDown")) return;
    event.preventDefault();
    const target = index + (event.key === "ArrowUp" ? -1 : 1);
    if (drag || target < 0 || target >= layout.length) return;
    onChange(moveItem(layout, index, target));
    requestAnimationFrame(() => rows.current[target]?.focus());
  };
  const without = (index: number) => layout.filter((_, at) => at !== index);

  let separators = 0;
  return (
    <div className="flex flex-col gap-3 p-3">
      <div role="list" aria-label="Touches de la barre" className={`flex flex-col gap-1 ${drag ? "cursor-grabbing select-none" : ""}`}>
        {layout.map((entry, index) => {
          const skill = entry === SEPARATOR ? null : byId.get(entry);
          const key = entry === SEPARATOR ? `${SEPARATOR}${separators++}` : entry;
          const dragged = drag?.from === index;
          let style: CSSProperties = {};
          if (drag && dragged)
            style = { transform: `translateY(${drag.dy}px) scale(1.015)`, transition: drag.settling ? EASE : "none" };
          else if (drag) style = { transform: `translateY(${rowShift(index, drag.from, landing, drag.tops, drag.heights)}px)`, transition: EASE };
          const number = drag ? shownNumbers[previewIndex(index, drag.from, landing)] : numbers[index];
          const label = skill
            ? `${skill.title}, touche ${numbers[index]}. Alt + flèches pour déplacer.`
            : "Trait. Alt + flèches pour déplacer.";
          const reveal = drag ? "group-focus-within:opacity-100" : "group-hover:opacity-100 group-focus-within:opacity-100";
          return (
            <div
              key={key}
              ref={(row) => {
                rows.current[index] = row;
              }}
              role="listitem"
              tabIndex={0}
              aria-label={label}
              data-dragging={dragged ? "true" : undefined}
              onPointerDown={(event) => onPointerDown(index, event)}
              onPointerMove={onPointerMove}
              onPointerUp={onPointerUp}
              onPointerCancel={onPointerCancel}
              onKeyDown={(event) => onKeyDown(index, event)}
              style={style}
              className={`group relative flex items-center gap-2.5 rounded-[10px] px-2 outline-none focus-visible:ring-2 focus-visible:ring-bleu/40 ${
                skill ? "h-10" : "h-6"
              } ${drag ? "cursor-grabbing" : "cursor-grab hover:bg-alterne"} ${
                dragged ? "z-10 bg-white shadow-[0_10px_24px_-8px_rgba(20,24,42,.3)] ring-1 ring-filet" : ""
              }`}
            >
              <Draggable size={16} aria-hidden={true} className={`shrink-0 ${dragged ? "text-bleu" : "text-gris-clair"}`} />
              {skill ? (
                <>
                  <DuoGlyph glyph={glyphFor(skill)} size={20} />
                  <span title={skill.description} className="min-w-0 flex-1 truncate text-[15px] font-medium text-encre">
                    {skill.title}
                  </span>
                  {skill.custom && <EditSkillButton skill={skill} onEdit={onEdit} className={`opacity-0 ${reveal}`} />}
                </>
              ) : (
                <span aria-hidden="true" className="h-px flex-1 bg-filet" />
              )}
              <button
                type="button"
                title={skill ? "Retirer de la barre" : "Supprimer ce trait"}
                aria-label={skill ? `Retirer ${skill.title} de la barre` : "Supprimer ce trait"}
                onClick={() => onChange(without(index))}
                className={`flex size-7 shrink-0 items-center justify-center rounded-md text-gris opacity-0 hover:bg-alterne hover:text-encre ${reveal}`}
              >
                <Close size={16} aria-hidden={true} />
              </button>
              {skill ? (
                <KeyCap size="sm" className={dragged ? "!text-bleu" : ""}>
                  {number}
                </KeyCap>
              ) : (
                <span className="w-[22px] shrink-0" />
              )}
            </div>
          );
        })}
      </div>
      {free > 0 && (
        <div className="rounded-[10px] border border-dashed border-filet px-3 py-2.5 text-center text-sm text-gris">
          {free === 1 ? "1 touche libre" : `${free} touches libres`} · ajoute une skill depuis la liste à droite
        </div>
      )}
      <button
        type="button"
        onClick={() => onChange([...layout, SEPARATOR])}
        className="inline-flex items-center gap-1.5 self-start rounded-md px-2 py-1 text-sm font-medium text-gris hover:bg-alterne hover:text-encre"
      >
        <Add size={16} aria-hidden={true} />
        Ajouter un trait
      </button>
    </div>
  );
}
