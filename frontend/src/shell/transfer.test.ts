import { beforeEach, describe, expect, it } from 'vitest';
import type { TransferEvent, Workspace } from '../records';
import { settle } from '../testing/fake-bridge';
import type { FakeBridge, Held } from '../testing/fake-bridge';
import { $, bootPage, SESSION, shown, startingBridge } from '../testing/page';
import { TEST_CATALOG } from '../transform/testing-catalog';
import { formatBytes, formatDuration, transferText } from './transfer';

const MB = 1024 * 1024;
const event = (over: Partial<TransferEvent>): TransferEvent => ({
  id: 'transfer-1',
  operation: 'UploadWorkspace',
  direction: 'upload',
  name: 'roads.gpkg',
  done: 0,
  total: 40 * MB,
  rate: 0,
  state: 'running',
  ...over,
});

describe('transfer texts', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [12 * 1024 + 300, '12 KB'],
    [9.94 * MB, '9.9 MB'],
    [2 * 1024 * MB, '2.0 GB'],
  ])('%d bytes read %s', (n, text) => expect(formatBytes(n)).toBe(text));

  it.each([
    [0.2, '1 s'],
    [59, '59 s'],
    [125, '2 min 5 s'],
    [120, '2 min'],
    [3600 + 240, '1 h 4 min'],
  ])('%d seconds read %s', (s, text) => expect(formatDuration(s)).toBe(text));

  it.each([
    ['bytes only at the start', event({}), '0 B of 40 MB'],
    ['with rate and time left', event({ done: 10 * MB, rate: 2 * MB }), '10 MB of 40 MB · 2.0 MB/s · 15 s left'],
    ['an unknown total has no time left', event({ done: 3 * MB, total: null, rate: MB }), '3.0 MB · 1.0 MB/s'],
    ['nothing left once all is sent', event({ done: 40 * MB, rate: MB }), '40 MB of 40 MB · 1.0 MB/s'],
  ])('%s', (_what, t, text) => expect(transferText(t)).toBe(text));
});

const roads: Workspace = { id: 'ws1', filename: 'roads.gpkg', format: 'GPKG', dataset_type: 'vector', layers: [{ name: 'roads', has_geometry: true }] };

describe('the designer shows a running upload', { timeout: 30000 }, () => {
  let bridge: FakeBridge;
  let upload: Held;

  beforeEach(async () => {
    bridge = startingBridge()
      .answer('TransformationCatalog', TEST_CATALOG)
      .answer('GetSession', SESSION)
      .answer('GetTransformations', { operations: [] })
      .answer('CancelTransfer', true);
    upload = bridge.hold('UploadWorkspace');
    await bootPage(bridge, '#create/pipeline');
    bridge.emit('files-dropped', ['/data/roads.gpkg']);
    await settle(10);
  });

  it('in the strip and on the source card, and Cancel stops it by its id', async () => {
    expect(shown('pd-progress')).toBe(true);
    expect(shown('pd-transfer')).toBe(false);
    bridge.emit('transfer', event({}));
    bridge.emit('transfer', event({ done: 10 * MB, rate: 2 * MB }));
    const bar = $('pd-transfer-bar') as HTMLProgressElement;
    expect(bar.value).toBeCloseTo(0.25);
    expect(bar.getAttribute('aria-label')).toBe('Uploading roads.gpkg');
    expect($('pd-transfer-text').textContent).toBe('10 MB of 40 MB · 2.0 MB/s · 15 s left');
    expect(($('pd-card-source-transfer-bar') as HTMLProgressElement).value).toBeCloseTo(0.25);
    // The status line keeps its own text.
    bridge.emit('status', 'Uploading roads.gpkg…');
    expect($('pd-progress-label').textContent).toBe('Uploading roads.gpkg…');

    // The focus on Cancel survives the next event; a second press sends nothing more.
    const cancel = $('pd-transfer-cancel') as HTMLButtonElement;
    cancel.focus();
    bridge.emit('transfer', event({ done: 12 * MB, rate: 2 * MB }));
    expect(document.activeElement).toBe(cancel);
    cancel.click();
    cancel.click();
    expect(bridge.callsOf('CancelTransfer')).toEqual([['transfer-1']]);

    bridge.emit('transfer', event({ done: 12 * MB, state: 'canceled' }));
    upload.reject('Upload canceled');
    await settle(10);
    expect(document.getElementById('pd-transfer-bar')).toBeNull();
    expect(shown('pd-progress')).toBe(false);
    expect($('pd-error').textContent).toBe('Upload canceled');
  });

  it('drops the bar when the transfer ends and ignores events of other operations', async () => {
    bridge.emit('transfer', event({ operation: 'SaveJobSyncFile', direction: 'download' }));
    expect(shown('pd-transfer')).toBe(false);
    bridge.emit('transfer', event({ done: 20 * MB, total: null }));
    expect(($('pd-transfer-bar') as HTMLProgressElement).hasAttribute('value')).toBe(false);
    bridge.emit('transfer', event({ done: 40 * MB, state: 'done' }));
    expect(shown('pd-transfer')).toBe(false);
    upload.resolve(roads);
    await settle(10);
    expect($('pd-error').hidden).toBe(true);
  });
});
