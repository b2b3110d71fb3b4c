import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { OPERATION_NAMES, app } from './bridge';
import { FakeBridge } from './testing/fake-bridge';

// The operations the program registers, read from its sources: the typed client must name
// exactly these.
function programOperations(): string[] {
  const dir = path.resolve(__dirname, '../../src/app');
  const names = new Set<string>();
  for (const file of readdirSync(dir).filter((f) => f.endsWith('.cpp'))) {
    for (const m of readFileSync(path.join(dir, file), 'utf8').matchAll(/\bd\.add\(\s*"([A-Za-z]+)"/g)) names.add(m[1]);
  }
  return [...names].sort();
}

describe('the typed client', () => {
  it('names all 83 bound operations once, every one the program registers among them', () => {
    expect(new Set(OPERATION_NAMES).size).toBe(83);
    expect(Object.keys(app).sort()).toEqual([...OPERATION_NAMES].sort());
    const program = programOperations();
    expect(program.length).toBeGreaterThan(60);
    expect(program.filter((name) => !OPERATION_NAMES.includes(name as never))).toEqual([]);
  });

  it('passes the arguments in order and hands back the answer or the rejection text', async () => {
    const bridge = new FakeBridge().install();
    bridge.answer('GetJobMapGeoJSON', { type: 'FeatureCollection', features: [], truncated: false });
    bridge.fail('DeleteJob', 'Your token does not have permission to delete Jobs. Add the jobs:write scope.');
    const map = await app.GetJobMapGeoJSON('j1', 'parcels', '1,2,3,4', 2000, 0);
    expect(map.truncated).toBe(false);
    await expect(app.DeleteJob('j1')).rejects.toBe('Your token does not have permission to delete Jobs. Add the jobs:write scope.');
    expect(bridge.calls).toEqual([
      { op: 'GetJobMapGeoJSON', args: ['j1', 'parcels', '1,2,3,4', 2000, 0] },
      { op: 'DeleteJob', args: ['j1'] },
    ]);
  });
});
