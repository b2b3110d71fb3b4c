import { describe, expect, it } from 'vitest';
import { canAdd, cardLook, layout, makeNode, movedEnough, resourceErrorText, withPrefix, worldSize } from './model';

describe('designer cards', () => {
  it('lays cards out in kind order and grows the world', () => {
    const nodes = layout([makeNode('n3', 'destination', 'download'), makeNode('n1', 'source', 'upload'), makeNode('n2', 'convert')]);
    expect(nodes.map((n) => [n.id, n.x, n.y])).toEqual([['n1', 48, 80], ['n2', 288, 80], ['n3', 528, 80]]);
    expect(worldSize(nodes)).toEqual({ width: 752, height: 360 });
    expect(worldSize([{ ...nodes[0], x: 900, y: 400 }])).toEqual({ width: 1124, height: 656 });
  });

  it('allows Prepare only before a raw-file source', () => {
    expect(canAdd([makeNode('n1', 'source', 's3')], 'prepare')).toBe(true);
    expect(canAdd([makeNode('n1', 'source', 'postgis')], 'prepare')).toBe(false);
    expect(canAdd([makeNode('n1', 'source', 'upload')], 'prepare')).toBe(false);
    expect(canAdd([], 'prepare')).toBe(true);
    expect(canAdd([makeNode('n1', 'transform')], 'transform')).toBe(false);
  });

  it('does not count 2 px as a move', () => {
    expect(movedEnough(2, 0)).toBe(false);
    expect(movedEnough(1.4, 1.4)).toBe(false);
    expect(movedEnough(3, 0)).toBe(true);
  });

  it.each([
    ['running', { status: '' }, true, false, ['accent', '', 'Running']],
    ['failed', { status: 'error' }, false, true, ['red', '!', 'Error']],
    ['ready', { status: '' }, false, true, ['green', '✓', 'Configured']],
    ['idle', { status: '' }, false, false, ['neutral', '', 'Not configured']],
  ] as const)('shows a %s card', (_n, over, running, ready, [style, mark, word]) => {
    expect(cardLook({ ...makeNode('n1', 'convert'), ...over }, running, ready)).toEqual({ style, mark, word });
  });

  it('marks an unconfigured destination neutral even after a run', () => {
    expect(cardLook({ ...makeNode('n1', 'destination', 's3'), status: 'ok' }, false, false)).toEqual({ style: 'neutral', mark: '', word: 'Not configured' });
  });

  it.each([
    ['Conversion failed', 'conversion failed: bad layer', 'conversion failed: bad layer'],
    ['Conversion failed', 'bad layer', 'Conversion failed\nbad layer'],
    ['Conversion failed', '', 'Conversion failed'],
  ])('prefixes %j to %j once', (prefix, text, shown) => {
    expect(withPrefix(prefix, text)).toBe(shown);
  });

  it.each([
    ['Workspace expired', 'convert', 'This workspace has expired. Import the saved Source or upload the file again.'],
    ['missing scope destinations:read', 'deliver', 'Your token does not have permission to read saved Destinations. Add the destinations:read scope.'],
    ['destination_not_found', 'deliver', 'Destination not found.'],
    ['invalid_source (HTTP 400)', 'import', 'invalid_source (HTTP 400)'],
    ['', 'convert', 'Something went wrong.'],
  ] as const)('words %j in phase %s', (text, phase, shown) => {
    expect(resourceErrorText(text, phase)).toBe(shown);
  });
});
