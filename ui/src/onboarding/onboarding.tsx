import { KeyButton, setOnboarded, type SettingsView } from "../usage";
import { PageTitle } from "../main-window/shared";

/** Stand-in until the first-run pages are there: one step that marks them done. */
export default function Onboarding({ onDone }: { settings: SettingsView; onDone: () => void }) {
  return (
    <main className="flex h-screen flex-col items-center justify-center gap-6">
      <PageTitle>Bienvenue</PageTitle>
      <KeyButton onClick={() => void setOnboarded().then(onDone, () => {})}>Commencer</KeyButton>
    </main>
  );
}
