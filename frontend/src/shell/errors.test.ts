import { describe, expect, it } from 'vitest';
import { GENERIC_ERROR, errorText } from './errors';

describe('errorText', () => {
  it.each([
    ['the diagnostic line', 'Authentication failed. Check your Personal Access Token. (unauthorized, HTTP 401)',
      'Authentication failed. Check your Personal Access Token. (unauthorized, HTTP 401)'],
    ['no value', undefined, GENERIC_ERROR],
    ['null', null, GENERIC_ERROR],
    ['blank text', '   ', GENERIC_ERROR],
    ['an Error', new Error('boom'), 'boom'],
    ['an object with a message', { message: 'Nope.' }, 'Nope.'],
    ['a number', 42, '42'],
    ['an envelope', '{"error":{"message":"Bad","code":"x","status":400}}', 'Bad (x, HTTP 400)'],
    ['a bare record', ' {"message":"Bad","status":502}', 'Bad (HTTP 502)'],
    ['a record with only a code', '{"code":"x"}', `${GENERIC_ERROR} (x)`],
    ['a non-object error member', '{"error":"text","message":"Outer"}', 'Outer'],
    ['a list', '[1,2]', GENERIC_ERROR],
    ['broken JSON', '{"error":', GENERIC_ERROR],
    ['an Error holding JSON', new Error('{"error":{"message":"Gone","code":"job_expired","status":404}}'),
      'Gone (job_expired, HTTP 404)'],
  ])('%s', (_name, input, want) => {
    expect(errorText(input)).toBe(want);
  });
});

describe('errorText never shows an object as "[object Object]"', () => {
  it.each([
    ['a record as the message', { message: { message: 'Bad', code: 'x' } }, 'Bad (x)'],
    ['a message that is a number', { message: 7, status: 500 }, '7 (HTTP 500)'],
    ['an empty record', {}, GENERIC_ERROR],
    ['a record with a cycle', (() => { const o: Record<string, unknown> = {}; o.self = o; return o; })(), GENERIC_ERROR],
  ])('%s', (_name, input, want) => {
    expect(errorText(input)).toBe(want);
    expect(errorText(input)).not.toContain('[object');
  });
});
