// The one rule for turning a failed call into the text a message line shows.

export const GENERIC_ERROR = 'Something went wrong.';

function present(value: unknown): boolean {
  return value !== undefined && value !== null && value !== '';
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// A failure that arrives as a JSON envelope ({"error": {...}} or the bare record) is shown as its
// message with code and HTTP status, like the program's own diagnostic line.
function fromJson(text: string): string {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return GENERIC_ERROR;
  }
  const record = isObject(value) && isObject(value.error) ? value.error : value;
  const fields = isObject(record) ? record : {};
  const message = present(fields.message) ? String(fields.message) : GENERIC_ERROR;
  const extra: string[] = [];
  if (present(fields.code)) extra.push(String(fields.code));
  if (present(fields.status)) extra.push('HTTP ' + String(fields.status));
  return extra.length ? `${message} (${extra.join(', ')})` : message;
}

function jsonText(value: unknown): string {
  try {
    return JSON.stringify(value) ?? '';
  } catch {
    return '';
  }
}

export function errorText(err: unknown): string {
  if (err === undefined || err === null) return GENERIC_ERROR;
  let text: string;
  if (typeof err === 'string') text = err;
  else if (isObject(err) && typeof err.message === 'string') text = err.message;
  // A record (or a record holding one as its message) is read like a JSON failure, so that no
  // "[object Object]" ever reaches a message line.
  else if (isObject(err)) text = jsonText(isObject(err.message) ? err.message : err);
  else text = String(err);
  const trimmed = text.trim();
  if (trimmed === '') return GENERIC_ERROR;
  if (trimmed.startsWith('{') || trimmed.startsWith('[')) return fromJson(trimmed);
  return trimmed;
}
