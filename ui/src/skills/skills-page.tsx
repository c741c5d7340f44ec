// Where the user arranges the popup's bar, finds the skills left out of it, and opens, deletes
// or creates their own skills.
import { useEffect, useRef, useState } from "react";
import { Add, TrashCan } from "@carbon/icons-react";
import { DuoGlyph, glyphFor } from "../skill-icons";
import {
  BAR_LIMIT,
  barLayout,
  deleteSkill,
  Illustration,
  KeyButton,
  KeyCard,
  SEPARATOR,
  setBarSkills,
  type SettingsView,
  type Skill,
} from "../usage";
import { Card, PageTitle, SectionHeading, SegmentedControl, useSkills } from "../main-window/shared";
import { BarEditor, EditSkillButton } from "./bar-editor";

export const FULL_BAR_TIP = "La barre est pleine : retires-en une d'abord.";

/** How many keys of the bar are still free. */
export function freeKeys(layout: readonly string[]): number {
  return Math.max(0, BAR_LIMIT - layout.filter((entry) => entry !== SEPARATOR).length);
}

/**
 * The layout on screen: the saved one, recomputed whenever the settings or the skills change,
 * except while a drag or a change being saved would be overwritten by it. Nothing is saved
 * before the skill list has come: the layout would then lack the user's skills.
 */
function useBarLayout(settings: SettingsView, skills: Skill[] | null, onChange: () => void) {
  const saved = () => barLayout(skills ?? [], settings.barSkills);
  const [layout, setLayout] = useState(saved);
  const held = useRef(0);
  const missed = useRef(false);
  useEffect(() => {
    if (held.current > 0) missed.current = true;
    else setLayout(saved());
  }, [settings, skills]);
  const release = (recompute: boolean) => {
    held.current -= 1;
    if (held.current === 0 && recompute && missed.current) setLayout(saved());
    if (held.current === 0) missed.current = false;
  };
  const hold = () => {
    held.current += 1;
  };
  const commit = (next: string[]) => {
    if (skills === null) return;
    setLayout(next);
    hold();
    setBarSkills(next).then(
      () => {
        release(false);
        onChange();
      },
      // The new layout stays on screen; the next reload brings back the saved one.
      () => release(false),
    );
  };
  const dragging = (on: boolean) => (on ? hold() : release(true));
  return { layout, commit, dragging };
}

function OutOfBar({
  skills,
  full,
  onAdd,
  onDelete,
  onEdit,
}: {
  skills: Skill[];
  full: boolean;
  onAdd: (id: string) => void;
  onDelete: (id: string) => void;
  onEdit: (id: string) => void;
}) {
  if (skills.length === 0) return <p className="p-4 text-sm text-gris">Toutes tes skills sont dans la barre.</p>;
  return (
    <ul className="flex flex-col p-2">
      {skills.map((skill) => (
        <li key={skill.id} className="flex h-10 items-center gap-2 rounded-[10px] px-2 hover:bg-alterne">
          <DuoGlyph glyph={glyphFor(skill)} size={18} />
          <span title={skill.description} className="min-w-0 flex-1 truncate text-sm font-semibold text-encre">
            {skill.title}
          </span>
          {skill.custom && (
            <>
              <EditSkillButton skill={skill} onEdit={onEdit} />
              <button
                type="button"
                title="Supprimer cette skill"
                aria-label={`Supprimer ${skill.title}`}
                onClick={() => onDelete(skill.id)}
                className="flex size-7 shrink-0 items-center justify-center rounded-md text-gris hover:bg-white hover:text-destructive"
              >
                <TrashCan size={16} aria-hidden={true} />
              </button>
            </>
          )}
          <button
            type="button"
            title={full ? FULL_BAR_TIP : "Ajouter à la barre"}
            aria-label={`Ajouter ${skill.title} à la barre`}
            disabled={full}
            onClick={() => onAdd(skill.id)}
            className="flex size-7 shrink-0 items-center justify-center rounded-md text-bleu hover:bg-white disabled:cursor-not-allowed disabled:opacity-40"
          >
            <Add size={16} aria-hidden={true} />
          </button>
        </li>
      ))}
    </ul>
  );
}

const LOADING = <p className="p-4 text-sm text-gris">Chargement des skills…</p>;

function Invitation({ onCreate }: { onCreate: () => void }) {
  return (
    <button type="button" onClick={onCreate} className="group block w-full text-left">
      <KeyCard edge="#7F9BFF" className="carte-vivante flex items-center gap-3 p-4">
        <Illustration name="etincelles" size={36} className="anim-scintille" />
        <span className="min-w-0">
          <span className="block text-sm font-semibold text-encre">Ta propre skill</span>
          <span className="block text-[13px] text-gris">Décris-la en français, essaie-la sur un vrai texte.</span>
        </span>
      </KeyCard>
    </button>
  );
}

export function ShopTeaser({ onCreate }: { onCreate: () => void }) {
  return (
    <KeyCard edge="#2F5BFF" className="group anim-entree carte-vivante flex max-w-[640px] flex-col items-start gap-3 p-7">
      <Illustration name="fusee" size={56} className="anim-flotte" />
      <span className="font-mono text-xs tracking-[0.08em] text-bleu uppercase">Bientôt</span>
      <h2 className="font-titre text-[22px] font-bold tracking-[-0.02em] text-encre">La boutique de skills</h2>
      <p className="text-sm leading-relaxed text-gris">
        Des packs par métier (contrôle de gestion, RH, juridique, collectivités), testés sur de vrais exemples, achetés
        une fois et à vie. En attendant, crée les tiennes : décris-les en français, sorvel fait le reste.
      </p>
      <KeyButton variant="blue" onClick={onCreate}>
        Créer une skill
      </KeyButton>
    </KeyCard>
  );
}

type Tab = "mine" | "shop";
const TABS: { value: Tab; label: string }[] = [
  { value: "mine", label: "Mes skills" },
  { value: "shop", label: "Boutique" },
];

export default function SkillsPage({
  settings,
  onChange,
  onCreate,
  onEdit,
}: {
  settings: SettingsView;
  onChange: () => void;
  onCreate: () => void;
  onEdit: (id: string) => void;
}) {
  const skills = useSkills();
  const [tab, setTab] = useState<Tab>("mine");
  const { layout, commit, dragging } = useBarLayout(settings, skills, onChange);
  const free = freeKeys(layout);
  const inBar = new Set(layout);
  const remove = (id: string) =>
    void deleteSkill(id).then(
      () => commit(layout.filter((entry) => entry !== id)),
      () => {},
    );
  return (
    <>
      <header className="flex flex-wrap items-center gap-4">
        <PageTitle>Skills</PageTitle>
        <SegmentedControl options={TABS} value={tab} onChange={setTab} label="Skills" />
        <KeyButton variant="white" className="ml-auto" icon={<Add size={16} aria-hidden={true} />} onClick={onCreate}>
          Créer une skill
        </KeyButton>
      </header>
      {tab === "shop" ? (
        <ShopTeaser onCreate={onCreate} />
      ) : (
        <div className="grid gap-6 min-[860px]:grid-cols-[minmax(0,1fr)_260px] lg:gap-8">
          <section className="flex min-w-0 flex-col gap-3">
            <SectionHeading hint="Glisse les skills et les traits où tu veux.">Ta barre</SectionHeading>
            <Card>
              {skills === null ? (
                LOADING
              ) : (
                <BarEditor layout={layout} skills={skills} free={free} onChange={commit} onEdit={onEdit} onDragging={dragging} />
              )}
            </Card>
          </section>
          <section className="flex min-w-0 flex-col gap-3">
            <SectionHeading hint="À trouver en tapant leur nom.">Pas dans ta barre</SectionHeading>
            <Card>
              {skills === null ? (
                LOADING
              ) : (
                <OutOfBar
                  skills={skills.filter((skill) => !inBar.has(skill.id))}
                  full={free === 0}
                  onAdd={(id) => commit([...layout, id])}
                  onDelete={remove}
                  onEdit={onEdit}
                />
              )}
            </Card>
            <Invitation onCreate={onCreate} />
          </section>
        </div>
      )}
    </>
  );
}
