// What the model understood of a skill, laid out for review: every piece can be changed in
// place, and each change hands the owner a new draft.
import { useState, type KeyboardEvent } from "react";
import { Add, Close } from "@carbon/icons-react";
import { DEFAULT_GLYPH, DuoGlyph, glyphFor, SKILL_ICONS } from "../skill-icons";
import type { Draft } from "../usage";

/** The question as it reads after "Te demande d'abord : ". */
export function questionText(ask: string): string {
  return ask.replace(/\s*\?$/u, "").toLowerCase();
}

/** Enter in a field with text hands over the trimmed text and empties the field. */
export function useEntryField(onEnter: (text: string) => void) {
  const [value, setValue] = useState("");
  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key !== "Enter" || value.trim() === "") return;
    event.preventDefault();
    onEnter(value.trim());
    setValue("");
  };
  return { value, onChange: (event: { target: { value: string } }) => setValue(event.target.value), onKeyDown };
}

function RemoveButton({ label, onClick }: { label: string; onClick: () => void }) {
  return (
    <button
      type="button"
      aria-label={label}
      title={label}
      onClick={onClick}
      className="flex size-6 shrink-0 items-center justify-center rounded-md text-gris opacity-0 group-hover:opacity-100 group-focus-within:opacity-100 hover:bg-alterne hover:text-encre focus:opacity-100"
    >
      <Close size={16} aria-hidden={true} />
    </button>
  );
}

function IconChoice({ draft, onPick }: { draft: Draft; onPick: (id: string) => void }) {
  const known = draft.icons.filter((id) => SKILL_ICONS.has(id));
  return (
    <div role="radiogroup" aria-label="Icône" className="flex flex-wrap gap-1.5">
      {known.map((id) => {
        const entry = SKILL_ICONS.get(id)!;
        const current = id === draft.icon;
        return (
          <button
            key={id}
            type="button"
            role="radio"
            aria-checked={current}
            aria-label={entry.label}
            title={entry.label}
            onClick={() => onPick(id)}
            className={`flex size-8 items-center justify-center rounded-lg border ${
              current ? "border-bleu bg-bleu-pale" : "border-filet bg-white hover:bg-alterne"
            }`}
          >
            <DuoGlyph glyph={entry} size={16} />
          </button>
        );
      })}
    </div>
  );
}

function TitleField({ title, onChange }: { title: string; onChange: (title: string) => void }) {
  const [editing, setEditing] = useState(false);
  if (!editing)
    return (
      <button
        type="button"
        title="Cliquer pour renommer"
        onClick={() => setEditing(true)}
        className="min-w-0 truncate rounded-md px-1 text-left font-titre text-[17px] font-semibold text-encre hover:bg-alterne"
      >
        {title}
      </button>
    );
  return (
    <input
      autoFocus
      aria-label="Nom de la skill"
      value={title}
      onChange={(event) => onChange(event.target.value)}
      onBlur={() => setEditing(false)}
      onKeyDown={(event) => event.key === "Enter" && setEditing(false)}
      className="min-w-0 flex-1 rounded-md border border-bleu px-1 font-titre text-[17px] font-semibold text-encre outline-none ring-4 ring-bleu/15"
    />
  );
}

export function DraftEditor({ draft, onChange }: { draft: Draft; onChange: (draft: Draft) => void }) {
  const [choosing, setChoosing] = useState(false);
  const change = (part: Partial<Draft>) => onChange({ ...draft, ...part });
  const rule = useEntryField((text) => change({ rules: [...draft.rules, text] }));
  const glyph = SKILL_ICONS.has(draft.icon) ? glyphFor({ id: "", icon: draft.icon }) : DEFAULT_GLYPH;
  return (
    <div className="flex flex-col gap-4 rounded-[16px] border border-filet bg-white p-4">
      <div className="flex items-center gap-3">
        <button
          type="button"
          title="Changer d'icône"
          aria-label="Changer d'icône"
          aria-expanded={choosing}
          onClick={() => setChoosing(!choosing)}
          className="flex size-9 shrink-0 items-center justify-center rounded-[10px] border border-filet bg-alterne hover:border-bleu"
        >
          <DuoGlyph glyph={glyph} size={20} />
        </button>
        <TitleField title={draft.title} onChange={(title) => change({ title })} />
      </div>
      {choosing && (
        <IconChoice
          draft={draft}
          onPick={(icon) => {
            change({ icon });
            setChoosing(false);
          }}
        />
      )}
      <button
        type="button"
        onClick={() => change({ newText: !draft.newText })}
        className="self-start rounded-full bg-alterne px-3 py-1 text-[13px] font-medium text-encre hover:bg-bleu-pale"
      >
        {draft.newText ? "Écrit un nouveau texte" : "Réécrit la sélection"}
      </button>
      <ul className="flex flex-col gap-1">
        {draft.rules.map((text, index) => (
          <li key={index} className="group flex items-start gap-2 text-sm leading-relaxed text-encre">
            <span aria-hidden="true" className="mt-2 size-1.5 shrink-0 rounded-full bg-bleu" />
            <span className="min-w-0 flex-1">{text}</span>
            <RemoveButton
              label={`Retirer la règle : ${text}`}
              onClick={() => change({ rules: draft.rules.filter((_, at) => at !== index) })}
            />
          </li>
        ))}
        {draft.ask !== null && (
          <li className="group flex items-start gap-2 text-sm leading-relaxed text-encre">
            <span aria-hidden="true" className="mt-2 size-1.5 shrink-0 rounded-full bg-bleu" />
            <span className="min-w-0 flex-1">Te demande d'abord : {questionText(draft.ask)}</span>
            <RemoveButton label="Ne rien demander avant" onClick={() => change({ ask: null })} />
          </li>
        )}
      </ul>
      <label className="flex items-center gap-2 rounded-[12px] border border-filet px-3 focus-within:border-bleu focus-within:ring-4 focus-within:ring-bleu/15">
        <Add size={16} aria-hidden={true} className="shrink-0 text-gris" />
        <input
          {...rule}
          placeholder="Ajouter une règle"
          aria-label="Ajouter une règle"
          className="h-9 min-w-0 flex-1 bg-transparent text-sm outline-none placeholder:text-gris-clair"
        />
      </label>
    </div>
  );
}
