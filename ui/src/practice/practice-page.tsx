import type { SettingsView } from "../usage";
import { TextButton } from "../main-window/shared";

/** Stand-in until the practice lessons are there. */
export default function PracticePage({ onBack }: { lesson: "write" | "dictate"; settings: SettingsView; onChange: () => void; onBack: () => void }) {
  return <TextButton onClick={onBack}>← Accueil</TextButton>;
}
