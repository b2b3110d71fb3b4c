// The direct connection fields (server address and token) as one piece: the connect screen and
// the Settings editor build the same form from these descriptors.

import { buildForm } from '../shell/form';
import type { FieldDescriptor, Form } from '../shell/form';

// Build settings, shared with the program (see vite.config.ts).
declare const __ORVANTA_TOKEN_PREFIX__: string;

export const DIRECT_FIELDS: FieldDescriptor[] = [
  { key: 'url', label: 'Orvanta Server', input: 'url', required: true },
  { key: 'token', label: 'Personal Access Token', type: 'password', placeholder: __ORVANTA_TOKEN_PREFIX__ + '…' },
];

export interface DirectFields {
  form: Form;
  url: HTMLInputElement;
  token: HTMLInputElement;
  // The trimmed address and the token as typed.
  read(): { url: string; token: string };
}

// Ids: <prefix>-url and <prefix>-token.
export function directFields(idPrefix: string): DirectFields {
  const form = buildForm(DIRECT_FIELDS, { idPrefix, class: 'field-group' });
  const url = form.control('url') as HTMLInputElement;
  const token = form.control('token') as HTMLInputElement;
  return { form, url, token, read: () => ({ url: url.value.trim(), token: token.value }) };
}
