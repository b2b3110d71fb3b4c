import { describe, expect, it } from 'vitest';
import { settle } from '../testing/fake-bridge';
import { $, SESSION, bootPage, shown, startingBridge } from '../testing/page';

const input = (id: string) => $(id) as HTMLInputElement;

describe('the connect screen', () => {
  it('is seeded with the saved address and an empty token when the restore does not connect', async () => {
    const bridge = startingBridge(null).answer('RestoreSession', { ...SESSION, connected: false });
    await bootPage(bridge);
    expect(shown('screen-connect')).toBe(true);
    expect([input('connect-url').value, input('connect-token').value]).toEqual(['https://data.example.test', '']);
    expect(input('connect-token').placeholder).toBe('orv_…');
  });

  it('falls back to the default address when the restore fails', async () => {
    const bridge = startingBridge(null).fail('RestoreSession', 'boom');
    await bootPage(bridge);
    expect(input('connect-url').value).toBe('https://localhost:8443');
    expect(shown('connect-error')).toBe(false);
  });

  it('releases the busy flag after a failure, ignores clicks while busy, and connects', async () => {
    const bridge = startingBridge(null);
    const { store } = await bootPage(bridge);
    input('connect-url').value = '  https://data.example.test ';
    bridge.failOnce('Connect', 'Authentication failed. (unauthorized, HTTP 401)');
    $('connect-btn').click();
    await settle();
    expect($('connect-error').textContent).toBe('Authentication failed. (unauthorized, HTTP 401)');
    expect(store.state.busy.general).toBe(false);
    expect((input('connect-btn') as unknown as HTMLButtonElement).disabled).toBe(false);

    const held = bridge.hold('Connect');
    $('connect-btn').click();
    $('test-btn').click();
    input('connect-token').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
    expect(bridge.callsOf('Connect')).toHaveLength(2);
    expect(bridge.callsOf('TestConnection')).toHaveLength(0);
    held.resolve(SESSION);
    await settle();
    expect(bridge.callsOf('Connect')[1]).toEqual(['https://data.example.test', '']);
    expect(shown('screen-app')).toBe(true);
    expect(shown('connect-error')).toBe(false);
    expect($('header-host').textContent).toBe('data.example.test');
  });
});
