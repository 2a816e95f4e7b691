import type { AccountFields } from "./controller.ts";

export const USERNAME_PATTERN = "[A-Za-z0-9_]{4,24}";

export type SetField = (name: keyof AccountFields, value: string) => void;

interface InputOptions {
  type?: "password" | "email";
  class?: string;
  required?: boolean;
  minLength?: number;
  maxLength?: number;
  pattern?: string;
  autoComplete?: string;
  autoCapitalize?: "characters" | "off";
  spellcheck?: boolean;
  placeholder?: string;
  inputMode?: "numeric" | "text";
}

type FieldProps = {
  label: string;
  name: keyof AccountFields;
  fields: AccountFields;
  setField: SetField;
} & InputOptions;

// One labelled input bound to a form field of the account pages.
export function Field({ label, name, fields, setField, ...input }: FieldProps) {
  return (
    <label class="account-field">
      <span>{label}</span>
      {/* The options are a plain subset of an input's attributes. */}
      <input
        {...(input as object)}
        name={name}
        value={fields[name]}
        onInput={(e) => setField(name, (e.target as HTMLInputElement).value)}
      />
    </label>
  );
}
