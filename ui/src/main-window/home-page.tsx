// The dashboard's first page: the update on offer, the local AI's state, the two shortcuts, the
// week's figures and how much each skill of the bar was used.
import { useEffect, useRef, useState, type CSSProperties } from "react";
import { DuoGlyph, glyphFor } from "../skill-icons";
import {
  AUTO_DOT_STYLE,
  barSkillList,
  EngineDot,
  enginePlacement,
  formatGo,
  formatMinutes,
  formatNumber,
  formatShortcut,
  Illustration,
  KeyButton,
  KeyCap,
  KeyCard,
  KeyCombo,
  prefersReducedMotion,
  setEngineMode,
  STATS_CHANGED,
  useEngineStatus,
  useNativeEvent,
  usageWeek,
  type EngineMode,
  type EngineStatus,
  type IllustrationName,
  type SettingsView,
  type UsageWeek,
} from "../usage";
import { Card, PageTitle, ProgressBar, SectionHeading, TextButton, useSkills, useUpdate, type Layout, type Page } from "./shared";

export const FAMILIAR_AFTER = 5;
const TIME_TIP = "Estimation : le temps qu'il t'aurait fallu pour écrire ou retoucher ces textes à la main.";
const LOCAL_TIP = "La part traitée par l'IA locale ; le reste est passé par l'IA cloud, en France, sans être conservé.";

/** The last week of use, asked at mount and at every change of the figures. */
export function useUsageWeek(): UsageWeek | null {
  const [week, setWeek] = useState<UsageWeek | null>(null);
  const live = useRef(true);
  const ask = () => {
    usageWeek().then(
      (answer) => live.current && setWeek(answer),
      () => {},
    );
  };
  useEffect(() => {
    live.current = true;
    ask();
    return () => {
      live.current = false;
    };
  }, []);
  useNativeEvent(STATS_CHANGED, ask);
  return week;
}

export function weekFigures(week: UsageWeek | null) {
  const empty = !week || week.texts + week.dictations === 0;
  return {
    saved: empty ? "—" : `≈ ${formatMinutes(week.minutesSaved)}`,
    count: empty ? "0" : formatNumber(week.texts + week.dictations),
    local: !week || week.localShare === null ? "—" : `${week.localShare} %`,
  };
}

/** A whole percentage of done over total that never rounds up and survives a zero total. */
export function percentOf(done: number, total: number): number {
  return total > 0 ? Math.floor((done * 100) / total) : 0;
}

const COUNT_MS = 700;

// A whole number as formatNumber writes it, its thousands set apart.
const WHOLE_NUMBER = /\d{1,3}(?:\u202f\d{3})+|\d+/g;

/** Shows a figure counting up from 0 when it holds a single number. */
export function CountUp({ value }: { value: string }) {
  const runs = value.match(WHOLE_NUMBER) ?? [];
  const target = runs.length === 1 ? Number(runs[0].replaceAll("\u202f", "")) : null;
  const [shown, setShown] = useState(() => (target === null || prefersReducedMotion() ? target : 0));
  useEffect(() => {
    if (target === null || prefersReducedMotion()) {
      setShown(target);
      return;
    }
    let frame = 0;
    let start: number | null = null;
    const step = (now: number) => {
      start ??= now;
      const p = Math.min(1, (now - start) / COUNT_MS);
      setShown(Math.round(target * (1 - (1 - p) ** 3)));
      if (p < 1) frame = requestAnimationFrame(step);
    };
    setShown(0);
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, [target]);
  if (target === null || shown === null) return <>{value}</>;
  return <>{value.replace(WHOLE_NUMBER, formatNumber(shown))}</>;
}

function UpdateButton() {
  const { version, installing, error, install } = useUpdate();
  if (version === null) return null;
  return (
    <button
      type="button"
      onClick={install}
      disabled={installing}
      title={error !== "" ? error : "L'installation prend quelques secondes, puis sorvel redémarre."}
      className="inline-flex h-9 items-center gap-2 rounded-full bg-bleu-pale px-3.5 text-sm text-encre disabled:opacity-70"
    >
      <Illustration name="etincelles" size={18} />
      <span>
        Version {version} · <span className="font-semibold text-bleu">{installing ? "installation…" : "mettre à jour"}</span>
      </span>
    </button>
  );
}

export function AiChip({ status, optional, onPrepare }: { status: EngineStatus; optional: boolean; onPrepare: () => void }) {
  switch (status.state) {
    case "downloading": {
      const share = status.total > 0 ? status.downloaded / status.total : 0;
      return (
        <div
          title={optional ? "En attendant, sorvel utilise l'IA cloud, hébergée en France." : "Une seule fois. Ensuite, elle marche sans Internet."}
          className="inline-flex h-9 items-center gap-2 rounded-full bg-alterne px-3.5 text-sm text-encre"
        >
          <Illustration name="sablier" size={18} />
          <span>IA locale · {percentOf(status.downloaded, status.total)} %</span>
          <ProgressBar value={share} label="Téléchargement de l'IA locale" className="w-16" />
        </div>
      );
    }
    case "missing":
      if (optional) return null;
      return (
        <button
          type="button"
          onClick={onPrepare}
          className="inline-flex h-9 items-center gap-2 rounded-full bg-bleu px-3.5 text-sm font-semibold text-white hover:bg-bleu-fonce"
        >
          <Illustration name="sablier" size={18} />
          Télécharger l'IA ({formatGo(status.total)} Go)
        </button>
      );
    case "error":
      return (
        <button
          type="button"
          onClick={onPrepare}
          title={status.message}
          className="inline-flex h-9 items-center rounded-full bg-red-50 px-3.5 text-sm font-medium text-destructive hover:bg-red-100"
        >
          IA locale : erreur · réessayer
        </button>
      );
    default:
      return null;
  }
}

/** The local engine's chip; the placement is asked again whenever the settings change. */
function LocalAiChip({ settings }: { settings: SettingsView }) {
  const { status, prepare } = useEngineStatus();
  const [remote, setRemote] = useState<boolean | null>(null);
  const asked = useRef(0);
  useEffect(() => {
    const mine = ++asked.current;
    enginePlacement(null).then(
      (placement) => mine === asked.current && setRemote(placement.kind === "remote"),
      () => mine === asked.current && setRemote(null),
    );
    return () => {
      asked.current += 1;
    };
  }, [settings]);
  if (status === null || remote === null) return null;
  return <AiChip status={status} optional={remote} onPrepare={() => void prepare().catch(() => {})} />;
}

type CardRow = { title: string; detail: string; variant: "blue" | "white"; lesson: Page };
const SHORTCUT_CARDS: CardRow[] = [
  { title: "Écrire, corriger, demander", detail: "Sur ta sélection, ou librement", variant: "blue", lesson: "write" },
  { title: "Dicter", detail: "Parle, sorvel écrit à ta place", variant: "white", lesson: "dictate" },
];

export function ShortcutCard({ index, keys, known, onTry }: { index: number; keys: string; known: boolean; onTry: () => void }) {
  const row = SHORTCUT_CARDS[index];
  const [play, setPlay] = useState(0);
  useEffect(() => {
    const timer = window.setTimeout(() => setPlay((count) => count + 1), 500 + index * 700);
    return () => window.clearTimeout(timer);
  }, [index]);
  const replay = () => setPlay((count) => count + 1);
  if (known)
    return (
      <Card className="flex items-center justify-between gap-4 px-5 py-4" onMouseEnter={replay}>
        <span className="text-[15px] font-semibold text-encre">{row.title}</span>
        <KeyCombo keys={keys} size="md" play={play} />
      </Card>
    );
  return (
    <Card className="flex flex-col gap-4 p-5" onMouseEnter={replay}>
      <KeyCombo keys={keys} size="md" play={play} />
      <div className="flex items-end justify-between gap-4">
        <div className="min-w-0">
          <div className="text-[15px] font-semibold text-encre">{row.title}</div>
          <div className="text-sm text-gris">{row.detail}</div>
        </div>
        <KeyButton variant={row.variant} onClick={onTry}>
          Essayer
        </KeyButton>
      </div>
    </Card>
  );
}

const MODES: { mode: EngineMode; label: string }[] = [
  { mode: "auto", label: "Auto" },
  { mode: "local", label: "IA locale" },
  { mode: "remote", label: "IA cloud" },
];

export function ModeChooser({ settings }: { settings: SettingsView }) {
  const [mode, setMode] = useState(settings.engineMode);
  const cloud = settings.remoteUrl.trim() !== "" && settings.remoteToken.trim() !== "";
  const choose = (next: EngineMode) => void setEngineMode(next).then(() => setMode(next), () => {});
  return (
    <section className="flex flex-col gap-3">
      <SectionHeading>Où sorvel réfléchit</SectionHeading>
      <div role="radiogroup" aria-label="Mode IA" className="grid grid-cols-3 gap-1 rounded-xl bg-alterne p-1">
        {MODES.map((entry) => (
          <button
            key={entry.mode}
            type="button"
            role="radio"
            aria-checked={mode === entry.mode}
            disabled={entry.mode === "remote" && !cloud}
            onClick={() => choose(entry.mode)}
            className={`flex h-9 items-center justify-center gap-2 rounded-lg text-sm disabled:cursor-not-allowed disabled:opacity-50 ${
              mode === entry.mode ? "bg-white font-semibold text-encre ring-1 ring-filet" : "text-gris"
            }`}
          >
            {entry.mode === "auto" ? (
              <span aria-hidden="true" className="inline-block size-2 rounded-full" style={AUTO_DOT_STYLE} />
            ) : (
              <EngineDot kind={entry.mode} />
            )}
            {entry.label}
          </button>
        ))}
      </div>
    </section>
  );
}

type Tile = { art: IllustrationName; edge: string; value: "saved" | "count" | "local"; label: string; tip?: string };
const TILES: Tile[] = [
  { art: "sablier", edge: "#F2A7B8", value: "saved", label: "gagnée", tip: TIME_TIP },
  { art: "ordinateur", edge: "#D5DCEB", value: "count", label: "textes et dictées" },
  { art: "cadenas", edge: "#F2C14E", value: "local", label: "restés sur ce PC", tip: LOCAL_TIP },
];

function WeekTiles({ week }: { week: UsageWeek | null }) {
  const figures = weekFigures(week);
  return (
    <div className="grid grid-cols-3 gap-5">
      {TILES.map((tile, index) => (
        <div key={tile.value} title={tile.tip} className="anim-entree" style={{ "--delai": `${index * 80}ms` } as CSSProperties}>
          <KeyCard edge={tile.edge} className="group carte-vivante flex h-full items-center gap-4 p-5">
            <Illustration name={tile.art} size={36} className="anim-sautille" />
            <div className="min-w-0">
              <div className="font-titre text-2xl font-bold text-encre">
                <CountUp value={figures[tile.value]} />
              </div>
              <div className="text-sm text-gris">{tile.label}</div>
            </div>
          </KeyCard>
        </div>
      ))}
    </div>
  );
}

function WeekLine({ week, className = "" }: { week: UsageWeek | null; className?: string }) {
  const figures = weekFigures(week);
  return (
    <Card className={`flex flex-wrap items-center gap-x-10 gap-y-2 px-5 py-4 text-sm text-gris ${className}`}>
      <span title={TIME_TIP}>
        <b className="text-encre">{figures.saved}</b> gagnée
      </span>
      <span>
        <b className="text-encre">{figures.count}</b> textes et dictées
      </span>
      <span title={LOCAL_TIP}>
        <b className="text-encre">{figures.local}</b> restés sur ce PC
      </span>
    </Card>
  );
}

function BarTiles({ settings, week, onEdit }: { settings: SettingsView; week: UsageWeek | null; onEdit: () => void }) {
  const skills = barSkillList(useSkills() ?? [], settings.barSkills);
  const counts = skills.map((skill) => week?.bySkill[skill.id] ?? 0);
  const top = Math.max(1, ...counts);
  return (
    <section className="flex flex-col gap-3">
      <SectionHeading action={<TextButton onClick={onEdit}>Modifier</TextButton>}>Ta barre</SectionHeading>
      <div className="grid grid-cols-[repeat(auto-fill,minmax(180px,1fr))] gap-2.5">
        {skills.map((skill, index) => (
          <Card key={skill.id} className="flex flex-col gap-2 p-3.5">
            <div className="flex items-center gap-2">
              <DuoGlyph glyph={glyphFor(skill)} size={20} />
              <span title={skill.title} className="min-w-0 flex-1 truncate text-[13px] font-semibold text-encre">
                {skill.title}
              </span>
              <KeyCap size="sm">{index + 1}</KeyCap>
            </div>
            <div className="flex items-center gap-2">
              <ProgressBar
                value={counts[index] / top}
                label={`${skill.title} : ${formatNumber(counts[index])} cette semaine`}
                className="flex-1"
              />
              <span className="font-mono text-xs text-gris">×{formatNumber(counts[index])}</span>
            </div>
          </Card>
        ))}
      </div>
    </section>
  );
}

export default function HomePage({
  settings,
  layout,
  onNavigate,
}: {
  settings: SettingsView;
  layout: Layout;
  onNavigate: (page: Page) => void;
}) {
  const week = useUsageWeek();
  const mini = layout === "mini";
  const keys = [formatShortcut(settings.shortcut), formatShortcut(settings.dictationShortcut)];
  const lifetime = [week?.lifetimeTexts ?? 0, week?.lifetimeDictations ?? 0];
  return (
    <>
      <header className="flex flex-wrap items-center justify-between gap-3">
        <PageTitle>Bonjour</PageTitle>
        <div className="flex flex-wrap items-center gap-2">
          <UpdateButton />
          <LocalAiChip settings={settings} />
        </div>
      </header>
      <section className="flex flex-col gap-3">
        <SectionHeading>Tes raccourcis</SectionHeading>
        <div className="grid gap-3 md:grid-cols-2">
          {SHORTCUT_CARDS.map((row, index) => (
            <ShortcutCard
              key={row.lesson}
              index={index}
              keys={keys[index]}
              known={lifetime[index] >= FAMILIAR_AFTER}
              onTry={() => onNavigate(row.lesson)}
            />
          ))}
        </div>
      </section>
      {mini && <ModeChooser settings={settings} />}
      <section className="flex flex-col gap-3">
        <SectionHeading>Cette semaine</SectionHeading>
        {mini ? (
          <WeekLine week={week} />
        ) : (
          <>
            <div className="short:hidden">
              <WeekTiles week={week} />
            </div>
            <WeekLine week={week} className="hidden short:flex" />
          </>
        )}
      </section>
      {!mini && <BarTiles settings={settings} week={week} onEdit={() => onNavigate("skills")} />}
      <p className="text-xs text-gris-clair">
        <span data-testid="shortcut">{keys[0]}</span> deux fois pour revenir ici · sorvel ne garde aucun de tes textes.
      </p>
    </>
  );
}
