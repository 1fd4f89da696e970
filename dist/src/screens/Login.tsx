import { useState } from "react";
import { logIn } from "../session";
import { ErrorText, TextField } from "../ui";

export function Login() {
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  return (
    <main className="center">
      <form
        className="login"
        onSubmit={async (e) => {
          e.preventDefault();
          setBusy(true);
          setError("");
          const problem = await logIn(username, password);
          setBusy(false);
          if (problem) setError(problem);
          else if (!window.location.hash || window.location.hash === "#/login") window.location.hash = "#/dashboard";
        }}
      >
        <h1>Quelta</h1>
        <TextField label="User name" value={username} onChange={setUsername} autoComplete="username" />
        <TextField label="Password" type="password" value={password} onChange={setPassword} autoComplete="current-password" />
        <ErrorText text={error} />
        <button type="submit" className="primary" disabled={busy}>
          {busy ? "Logging in…" : "Log in"}
        </button>
      </form>
    </main>
  );
}
