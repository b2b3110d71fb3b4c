import { describe, expect, it } from 'vitest';
import { errorText } from './bridge';

describe('errorText', () => {
  it.each([
    ['Authentication failed. Check your Personal Access Token. (unauthorized, HTTP 401)', 'Authentication failed. Check your Personal Access Token. (unauthorized, HTTP 401)'],
    [new Error('boom'), 'boom'],
    [42, '42'],
  ])('renders %s', (input, want) => {
    expect(errorText(input)).toBe(want);
  });
});
