import { describe, expect, it, vi } from 'vitest';
import { settle } from '../testing/fake-bridge';
import { $, SESSION, bootPage, shown, startingBridge } from '../testing/page';
import type { Screen } from './screens';

describe('the page-wide store', () => {
  it('tells watchers of the changed fields only, and withBusy always releases its flag', async () => {
    const { store } = await bootPage(startingBridge());
    const { withBusy } = await import('./store');
    const seen: string[] = [];
    store.watch(['identity'], (s) => seen.push('identity:' + (s.identity?.username ?? '')));
    store.update({ jobs: [] , identity: { username: 'ada' } });
    store.update({ identity: store.state.identity });
    expect(seen).toEqual(['identity:ada']);

    const failing = withBusy('run', 'Saving…', async () => {
      expect(store.state.busy.run).toBe(true);
      expect($('pd-progress').hidden).toBe(false);
      expect($('pd-progress-label').textContent).toBe('Saving…');
      // A second action under the same flag is refused while the first runs.
      expect(await withBusy('run', 'Again', async () => 'ran')).toBeUndefined();
      throw new Error('boom');
    });
    await expect(failing).rejects.toThrow('boom');
    expect(store.state.busy.run).toBe(false);
    expect($('pd-progress').hidden).toBe(true);
  });

  it('redraws from the identity refresh that lands after entering the app screen', async () => {
    const bridge = startingBridge();
    const held = bridge.hold('Identity');
    const { store } = await bootPage(bridge);
    const scopes: string[][] = [];
    store.watch(['identity'], (s) => scopes.push(s.identity?.scopes ?? []));
    held.resolve({ authenticated: true, scopes: ['jobs:read'] });
    await settle();
    expect(scopes).toEqual([['jobs:read']]);
  });
});

describe('catalogs', () => {
  it('are fetched once per connection, and an answer for a left connection is not kept', async () => {
    const bridge = startingBridge();
    const held = bridge.hold('Formats');
    const { store, shell } = await bootPage(bridge);
    const { formatCatalog } = await import('./catalogs');
    shell.leaveConnection();
    held.resolve({ vector: { output: [{ id: 'old' }] } });
    await settle();
    expect(store.state.formats).toBeNull();

    bridge.answer('Formats', { vector: { output: [{ id: 'gpkg' }] } });
    await formatCatalog();
    await formatCatalog();
    expect(store.state.formats?.vector?.output?.[0].id).toBe('gpkg');
    expect(bridge.callsOf('Formats')).toHaveLength(2);
  });
});

describe('permission flags', () => {
  it('are set by the scopes a failure names and cleared when the connection is left', async () => {
    const { store, shell } = await bootPage(startingBridge());
    const seen: string[] = [];
    store.watch(['permissions'], (s) => seen.push(Object.entries(s.permissions).filter(([, on]) => on).map(([k]) => k).join(',')));
    store.notePermissions('Your token does not have permission to run Jobs. Add the jobs:run scope. (forbidden, HTTP 403)');
    store.notePermissions('Your token does not have permission to run Jobs. Add the jobs:run scope.');
    store.notePermissions('Could not reach the server.');
    store.notePermissions('Add the sources:write scope.');
    shell.leaveConnection();
    expect(seen).toEqual(['jobsRun', 'sourcesWrite,jobsRun', '']);
  });
});

describe('screens', () => {
  it('leaving a connection resets every screen, closes the dialog and drops late answers', async () => {
    const bridge = startingBridge();
    const sources = bridge.hold('ListSources');
    const { store, screens, shell, modal } = await bootPage(bridge);
    const reset = vi.fn();
    screens.registerScreen(screens.setUp({ route: 'jobs', connectionLeft: reset }));
    modal.openDialog({ title: 'Delete Job', body: 'Sure?' });
    shell.leaveConnection();
    expect(reset).toHaveBeenCalledTimes(1);
    expect(modal.dialogOpen()).toBe(false);
    expect(store.state.formats).toBeNull();
    sources.resolve([{ id: 's1', name: 'Old', type: 'postgis', configuration: {} }]);
    await settle();
    expect(store.state.sources).toEqual([]);
  });

  it('sets up the screen a start shows first, the others after it, each told the session once', async () => {
    const { screens, shell } = await bootPage(startingBridge(), '#jobs');
    const log: string[] = [];
    const fake = (route: string): Screen => ({
      route,
      init: () => log.push(route + ' init'),
      sessionEntered: (s) => log.push(route + ' session ' + s.host),
      show: () => log.push(route + ' show'),
      connectionLeft: () => log.push(route + ' left'),
    });
    screens.clearScreens();
    for (const route of ['sources', 'jobs', 'settings']) screens.registerScreen(fake(route));
    shell.leaveConnection();
    shell.enterApp(SESSION);
    expect(log).toEqual(['jobs init', 'jobs session data.example.test', 'jobs show']);
    // Showing a screen not set up yet sets it up first; the rest follow after the first frame.
    shell.navigate('settings');
    await screens.setUpRemaining();
    expect(log.slice(3)).toEqual([
      'settings init', 'settings session data.example.test', 'settings show',
      'sources init', 'sources session data.example.test',
    ]);
    log.length = 0;
    shell.leaveConnection();
    expect(log.sort()).toEqual(['jobs left', 'settings left', 'sources left']);
  });

  it('starts with the session written into the page without asking for it, else asks', async () => {
    const meta = document.createElement('meta');
    meta.name = 'orvanta-session';
    document.head.append(meta);
    try {
      for (const [content, asks] of [
        [JSON.stringify({ ...SESSION, host: 'written.example.test' }), false],
        ['ORVANTA_START_SESSION', true],
        ['{"connected": "yes"}', true],
        ['{not json', true],
      ] as const) {
        meta.content = content;
        const bridge = startingBridge();
        await bootPage(bridge, '#jobs');
        expect(bridge.callsOf('RestoreSession')).toHaveLength(asks ? 1 : 0);
        expect(shown('screen-app')).toBe(true);
        expect($('header-host').textContent).toContain(asks ? 'data.example.test' : 'written.example.test');
      }
    } finally {
      meta.remove();
    }
  });

  it('routes a drop to the showing screen, else to the Pipeline canvas', async () => {
    const bridge = startingBridge().answer('Formats', { vector: { input: [{ id: 'geojson', extensions: ['geojson'] }] } });
    const { screens, shell } = await bootPage(bridge, '#jobs');
    const canvas = vi.fn();
    screens.screenFor('create/pipeline')!.drop = canvas;
    bridge.emit('files-dropped', ['/a.geojson', '/b.geojson']);
    expect(canvas).toHaveBeenCalledWith('/a.geojson');
    shell.navigate('create');
    bridge.answer('UploadWorkspace', { id: 'w' });
    bridge.emit('files-dropped', ['/c.geojson']);
    await settle();
    expect(canvas).toHaveBeenCalledTimes(1);
    expect(bridge.callsOf('UploadWorkspace')).toEqual([['/c.geojson']]);
  });

  it('opens the file the program was started with in Simple Conversion, once connected', async () => {
    const formats = { vector: { input: [{ id: 'geojson', extensions: ['geojson'] }], output: [] } };
    // Already connected: Simple Conversion opens with the file, whatever page was restored.
    let bridge = startingBridge().answer('Formats', formats).answer('UploadWorkspace', { id: 'w' })
      .answer('TakeOpenedFile', { path: '/data/roads.geojson', error: '' });
    let page = await bootPage(bridge, '#jobs');
    await settle();
    expect(location.hash).toBe('#create');
    expect(shown('create-simple')).toBe(true);
    expect(bridge.callsOf('UploadWorkspace')).toEqual([['/data/roads.geojson']]);
    expect(bridge.callsOf('TakeOpenedFile')).toHaveLength(1);

    // Not connected yet: the file waits for the connection and arrives with it, once.
    bridge = startingBridge(null).answer('Formats', formats).answer('UploadWorkspace', { id: 'w' })
      .answer('TakeOpenedFile', { path: '/data/roads.geojson', error: '' });
    page = await bootPage(bridge, '#jobs');
    await settle();
    expect(bridge.callsOf('UploadWorkspace')).toEqual([]);
    page.shell.enterApp(SESSION);
    await settle();
    expect(location.hash).toBe('#create');
    expect(bridge.callsOf('UploadWorkspace')).toEqual([['/data/roads.geojson']]);
    page.shell.leaveConnection();
    page.shell.enterApp(SESSION);
    await settle();
    expect(bridge.callsOf('UploadWorkspace')).toHaveLength(1);
  });

  it('says why the file the program was started with could not be opened, and uploads nothing', async () => {
    const message = 'Could not open /data/gone.gpkg: the file does not exist.';
    const bridge = startingBridge().answer('TakeOpenedFile', { path: '', error: message });
    await bootPage(bridge, '#sources');
    await settle();
    expect(location.hash).toBe('#create');
    expect(shown('sc-error')).toBe(true);
    expect($('sc-error').textContent).toBe(message);
    expect(bridge.callsOf('UploadWorkspace')).toEqual([]);
  });

  it('gives a pane its own history entry: back shows the pane before, on the same route', async () => {
    const { screens, shell } = await bootPage(startingBridge(), '#sources');
    const panes: unknown[] = [];
    // A stand-in for the page's own screen of that route.
    screens.clearScreens();
    screens.registerScreen({ route: 'sources', show: (pane) => panes.push(pane) });
    shell.navigate('sources');
    shell.pushPane({ edit: 's1' });
    shell.pushPane({ edit: 's2' });
    expect(history.state).toEqual({ page: 'sources', mode: 'simple', pane: { edit: 's2' } });
    // What the browser does on back: the entry before comes back with its state.
    history.replaceState({ page: 'sources', mode: 'simple', pane: { edit: 's1' } }, '', '#sources');
    window.dispatchEvent(new PopStateEvent('popstate', { state: history.state }));
    expect(panes[panes.length - 1]).toEqual({ edit: 's1' });
    expect(location.hash).toBe('#sources');
  });
});
