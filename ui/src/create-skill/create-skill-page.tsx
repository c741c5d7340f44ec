// Turns a French description into a skill, or edits one: the model drafts it, the user reviews
// it, tries it on a real text and saves it, into the bar when there is room.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { ArrowLeft } from "@carbon/icons-react";
import { StreamCaret, useLiveText, useSkillRun } from "../use-skill-run";
import {
  BAR_LIMIT,
  barLayout,
  barSkillList,
  createSkill,
  draftSkill,
  Illustration,
  KeyButton,
  KeyCap,
  listSkills,
  setBarSkills,
  skillDraft,
  updateSkill,
  type Draft,
  type SettingsView,
  type Skill,
} from "../usage";
import { PageTitle, useSkills } from "../main-window/shared";
import { DraftEditor, useEntryField } from "./draft-editor";

export const MIN_DESCRIPTION = 10;
const FIELD =
  "w-full resize-none rounded-[12px] border border-filet px-3 py-2.5 text-sm leading-relaxed text-encre outline-none placeholder:text-gris-clair focus:border-bleu focus:ring-4 focus:ring-bleu/15 disabled:cursor-not-allowed";

function StepSection({ number, title, muted = false, children }: { number: number; title: string; muted?: boolean; children: ReactNode }) {
  return (
    <section className={`flex flex-col gap-3 ${muted ? "opacity-60" : ""}`}>
      <h2 className="flex items-center gap-2.5 text-base font-semibold text-encre">
        <span className="flex size-6 items-center justify-center rounded-md bg-bleu text-[13px] font-bold text-white">{number}</span>
        {title}
      </h2>
      {children}
    </section>
  );
}

/** The key a new skill would get in the bar, or null when the bar is full. */
export function nextKey(skills: readonly Skill[], barSkills: readonly string[] | null): number | null {
  const count = barSkillList(skills, barSkills).length;
  return count < BAR_LIMIT ? count + 1 : null;
}

/**
 * Saving: an edit updates the skill; a new skill is created once, keeps its id so that a retry
 * after a failure updates it, and is then appended to the bar built from the list as it was
 * before the creation.
 */
function useSave(editing: string | null, settings: SettingsView, onChange: () => void, onDone: () => void) {
  const [saving, setSaving] = useState(false);
  const created = useRef<string | null>(null);
  const before = useRef<Skill[] | null>(null);
  const barDone = useRef(false);
  const save = async (draft: Draft) => {
    const id = editing ?? created.current;
    if (id !== null) await updateSkill(id, draft);
    if (editing !== null) return;
    before.current ??= await listSkills();
    created.current ??= await createSkill(draft);
    if (!barDone.current && nextKey(before.current, settings.barSkills) !== null)
      await setBarSkills([...barLayout(before.current, settings.barSkills), created.current]);
    barDone.current = true;
  };
  const run = (draft: Draft, onError: (message: string) => void) => {
    setSaving(true);
    onError("");
    save(draft).then(
      () => {
        onChange();
        onDone();
      },
      (failure) => {
        onError(String(failure));
        setSaving(false);
      },
    );
  };
  return { saving, run };
}

function ResultBox({ state, live }: Pick<ReturnType<typeof useSkillRun>, "state" | "live">) {
  const written = useLiveText(live);
  if (state.status === "idle") return null;
  return (
    <div
      data-testid="result"
      className="max-h-40 min-h-24 overflow-y-auto rounded-[12px] bg-bleu-pale px-3 py-2.5 text-sm leading-relaxed whitespace-pre-wrap text-encre"
    >
      {state.status === "error" ? (
        <span className="text-destructive">{state.message}</span>
      ) : (
        <>
          {state.status === "running" ? written : state.output}
          {state.status === "running" && <StreamCaret />}
        </>
      )}
    </div>
  );
}

export default function CreateSkillPage({
  settings,
  editing,
  onChange,
  onDone,
}: {
  settings: SettingsView;
  editing: string | null;
  onChange: () => void;
  onDone: () => void;
}) {
  const skills = useSkills() ?? [];
  const [description, setDescription] = useState("");
  const [draft, setDraft] = useState<Draft | null>(null);
  const [drafting, setDrafting] = useState(false);
  const [error, setError] = useState("");
  const [testText, setTestText] = useState("");
  const { state, live, start, reset } = useSkillRun();
  const { saving, run: save } = useSave(editing, settings, onChange, onDone);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    if (editing !== null)
      skillDraft(editing).then(
        (answer) => alive.current && setDraft(answer),
        (failure) => alive.current && setError(String(failure)),
      );
    return () => {
      alive.current = false;
    };
  }, [editing]);

  const understand = () => {
    setDrafting(true);
    setError("");
    draftSkill(description).then(
      (answer) => {
        if (!alive.current) return;
        setDraft({ ...answer, needsText: true });
        reset();
        setDrafting(false);
      },
      (failure) => {
        if (!alive.current) return;
        setError(String(failure));
        setDrafting(false);
      },
    );
  };
  const tryOn = (subject: Draft) => {
    if (testText.trim() === "") return;
    start({ skill: null, text: testText, consigne: null, history: [], draft: subject }, subject.newText ? null : testText);
  };
  const retouch = useEntryField((text) => {
    if (!draft) return;
    const next = { ...draft, rules: [...draft.rules, text] };
    setDraft(next);
    tryOn(next);
  });

  const key = nextKey(skills, settings.barSkills);
  const isNew = editing === null;
  const editor = draft && <DraftEditor draft={draft} onChange={setDraft} />;
  const errorText = error !== "" && <span className="text-sm text-destructive">{error}</span>;
  const trial = (
    <StepSection number={isNew ? 3 : 2} title="Essaie sur un vrai texte" muted={isNew && !draft}>
      <textarea
        rows={3}
        value={testText}
        disabled={!draft}
        onChange={(event) => setTestText(event.target.value)}
        placeholder="Colle un texte sur lequel l'essayer…"
        aria-label="Texte d'essai"
        className={`${FIELD} bg-alterne`}
      />
      <KeyButton
        variant="white"
        className="self-start"
        disabled={!draft || testText.trim() === "" || state.status === "running"}
        onClick={() => draft && tryOn(draft)}
      >
        Essayer
      </KeyButton>
      <ResultBox state={state} live={live} />
      {state.status === "done" && (
        <input
          {...retouch}
          placeholder="Retoucher : « plus court », « sans formule »…"
          aria-label="Retouche, ajoutée aux règles"
          className={`${FIELD} h-10 py-0`}
        />
      )}
      <div className="mt-2 flex items-center gap-4 border-t border-filet pt-4">
        <div className="min-w-0 flex-1 text-sm text-gris">
          {!isNew ? (
            // A skill that could not be loaded says so in its own section, once.
            draft && errorText
          ) : key !== null ? (
            <span className="inline-flex items-center gap-1.5">
              Touche dans ta barre <KeyCap size="sm">{key}</KeyCap>
            </span>
          ) : (
            "Ta barre est pleine : la skill sera dans « Pas dans ta barre »."
          )}
        </div>
        <KeyButton variant="blue" className="h-11 shrink-0" disabled={!draft || saving} onClick={() => draft && save(draft, setError)}>
          {!isNew || key === null ? "Enregistrer" : "Ajouter à ma barre"}
        </KeyButton>
      </div>
    </StepSection>
  );

  return (
    <>
      <button type="button" onClick={onDone} className="inline-flex items-center gap-1 self-start text-sm font-medium text-gris hover:text-encre">
        <ArrowLeft size={16} aria-hidden={true} /> Mes skills
      </button>
      <div className="flex items-center gap-3">
        <Illustration name="etincelles" size={36} />
        <PageTitle>{isNew ? "Nouvelle skill" : "Modifier ta skill"}</PageTitle>
      </div>
      <div className="grid items-start gap-6 lg:grid-cols-2 lg:gap-8">
        <div className="flex min-w-0 flex-col gap-6">
          {isNew ? (
            <>
              <StepSection number={1} title="Décris ce qu'elle doit faire">
                <textarea
                  rows={3}
                  value={description}
                  onChange={(event) => setDescription(event.target.value)}
                  placeholder="Ex. : quand je relance un service qui ne m'a pas répondu, reste ferme mais courtois, rappelle la date de ma première demande, et termine par une échéance."
                  aria-label="Description de la skill"
                  className={FIELD}
                />
                <div className="flex flex-wrap items-center gap-3">
                  <KeyButton disabled={drafting || description.trim().length < MIN_DESCRIPTION} onClick={understand}>
                    {drafting ? "sorvel réfléchit…" : draft ? "Comprendre à nouveau" : "Comprendre"}
                  </KeyButton>
                  {errorText}
                </div>
              </StepSection>
              <StepSection number={2} title="Ce que sorvel a compris" muted={!draft}>
                {editor ?? (
                  <p className="rounded-[16px] bg-alterne px-4 py-6 text-center text-sm text-gris">
                    Le nom, l'icône et les règles de ta skill, à relire.
                  </p>
                )}
              </StepSection>
            </>
          ) : (
            <StepSection number={1} title="Ta skill">
              {editor ?? errorText}
            </StepSection>
          )}
        </div>
        <div className="flex min-w-0 flex-col gap-6">{trial}</div>
      </div>
    </>
  );
}
