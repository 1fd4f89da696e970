// The accounts that may log in. Passwords are never shown; the account that
// is logged in cannot be deleted from here.

import { useState } from "react";
import { RecordScreen, saveRecord } from "../records";
import type { FormProps } from "../records";
import { useSession } from "../session";
import type { UserRecord } from "../types";
import { formatTime, FormDialog, TextField } from "../ui";

const LIST = "/api/admin/users";

function passwordProblem(password: string, required: boolean): string {
  const bytes = new TextEncoder().encode(password).length;
  if (!required && bytes === 0) return "";
  return bytes >= 5 && bytes <= 72 ? "" : "A password needs 5 to 72 bytes";
}

function UserForm({ record, onClose }: FormProps<UserRecord>) {
  const [username, setUsername] = useState(record.username);
  const [name, setName] = useState(record.name);
  const [email, setEmail] = useState(record.email);
  const [password, setPassword] = useState("");
  return (
    <FormDialog
      title={record.id ? `User "${record.username}"` : "New user"}
      saveLabel={record.id ? "Save" : "Create"}
      check={() =>
        (new TextEncoder().encode(username).length >= 5 ? "" : "A user name needs at least 5 characters") ||
        passwordProblem(password, !record.id)
      }
      save={() => saveRecord(LIST, record, { ...record, username, name, email, password })}
      onClose={onClose}
    >
      <TextField label="User name" value={username} onChange={setUsername} />
      <TextField label="Name" value={name} onChange={setName} />
      <TextField label="E-mail" type="email" value={email} onChange={setEmail} />
      <TextField
        label={record.id ? "New password" : "Password"}
        type="password"
        autoComplete="new-password"
        value={password}
        onChange={setPassword}
        hint={record.id ? "Leave empty to keep the current password" : undefined}
      />
    </FormDialog>
  );
}

export default function Users() {
  const { user } = useSession();
  return (
    <RecordScreen<UserRecord>
      title="Users"
      noun="user"
      lists={[{ path: LIST }]}
      itemPath={LIST}
      columns={[
        { label: "User name", value: (u) => u.username },
        { label: "Name", value: (u) => u.name },
        { label: "E-mail", value: (u) => u.email },
        { label: "Last log-in", value: (u) => u.last_login_at ?? "", render: (u) => formatTime(u.last_login_at) },
      ]}
      fresh={() => ({ username: "", password: "", name: "", email: "" })}
      Form={UserForm}
      name={(u) => u.username}
      about={<p>Users are the accounts that may log in to this editor.</p>}
      canDelete={(u) => (u.id === user?.id ? "You cannot delete your own account" : "")}
    />
  );
}
