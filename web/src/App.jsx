export default function App() {
  return (
    <main className="shell">
      <img className="shell-logo" src="/favicon.svg" alt="" width="48" height="48" />
      <h1>Torvane Monitor</h1>
      <p>The console is loading…</p>
    </main>
  );
}
