import { describe, expect, it } from 'vitest';
import { configHostSummary, fieldsToProfile, importable, portInUse, portOr, profileToFields, visibility } from './ssh-profile';
import type { SSHFields } from './ssh-profile';

const fields = (over: Partial<SSHFields> = {}): SSHFields => ({
  id: '',
  name: ' Lab ',
  host: ' ssh.example.test ',
  user: ' deploy ',
  auth: 'privatekey',
  agent: false,
  keyPath: ' /home/u/.ssh/id ',
  sshPort: '22',
  remoteHost: '',
  remotePort: '8080',
  localPort: '18080',
  jumpHost: '',
  jumpPort: '22',
  jumpUser: '',
  jumpAuth: 'privatekey',
  jumpKeyPath: '',
  ...over,
});

describe('SSH profile fields', () => {
  it.each([
    ['0', 22, 8080, 18080],
    ['-5', 22, 8080, 18080],
    ['2.5', 22, 8080, 18080],
    ['', 22, 8080, 18080],
    ['abc', 22, 8080, 18080],
    ['2222', 2222, 2222, 2222],
  ])('port text %j sends ssh %i, remote %i, local %i', (text, ssh, remote, local) => {
    const p = fieldsToProfile(fields({ sshPort: text, remotePort: text, localPort: text }));
    expect([p.sshPort, p.remotePort, p.localPort]).toEqual([ssh, remote, local]);
  });

  it.each([
    [{ auth: 'password', agent: true }, 'agent', ''],
    [{ auth: 'privatekey', agent: true }, 'agent', ''],
    [{ auth: 'password', agent: false }, 'password', ''],
    [{ auth: 'privatekey', agent: false }, 'privatekey', '/home/u/.ssh/id'],
  ] as const)('%o saves authMethod %s with key path %j', (over, method, path) => {
    const p = fieldsToProfile(fields(over));
    expect([p.authMethod, p.privateKeyPath]).toEqual([method, path]);
    expect([p.name, p.sshHost, p.username, p.remoteHost]).toEqual(['Lab', 'ssh.example.test', 'deploy', '127.0.0.1']);
  });

  it('fills the fields from a profile with the same defaults, agent ticked only for "agent"', () => {
    expect(profileToFields({ id: 'p1', authMethod: 'agent', sshPort: 0, remotePort: -1, localPort: 0 })).toMatchObject({
      auth: 'privatekey',
      agent: true,
      sshPort: '22',
      remotePort: '8080',
      localPort: '18080',
      remoteHost: '127.0.0.1',
    });
    expect(profileToFields({ authMethod: 'password' })).toMatchObject({ auth: 'password', agent: false });
  });

  it.each([
    ['password', true, 'existing', true, [false, false, false, false, false]],
    ['password', false, 'generate', true, [true, false, false, false, false]],
    ['privatekey', false, 'existing', false, [false, true, true, false, false]],
    ['privatekey', false, 'existing', true, [false, true, true, false, true]],
    ['privatekey', false, 'generate', true, [false, true, false, true, true]],
  ] as const)('method %s, agent %s, source %s, public key %s', (auth, agent, source, key, expected) => {
    const v = visibility(auth, agent, source, key);
    expect([v.password, v.keySource, v.existingKey, v.generate, v.publicKey]).toEqual(expected);
  });

  it.each([
    ['18080', 18080, true],
    ['18081', 18080, false],
    ['1000', 1000, false],
    ['18080.5', 18080, false],
    ['18080', undefined, false],
  ])('local port %j against the tunnel on %s: note %s', (text, port, shown) => {
    expect(portInUse(text, port)).toBe(shown);
  });

  it('reads only whole positive numbers as ports', () => {
    expect([portOr('  443 ', 1), portOr('1e3', 1), portOr(65535, 1), portOr(null, 7)]).toEqual([443, 1, 65535, 7]);
  });
});

describe('jump host fields', () => {
  it('sends no jump keys without a jump host, and only the chosen method\'s key path with one', () => {
    expect(Object.keys(fieldsToProfile(fields({ jumpHost: '  ', jumpUser: 'jim', jumpAuth: 'password' }))).filter((k) => k.startsWith('jump'))).toEqual([]);
    expect(fieldsToProfile(fields({ jumpHost: ' gate ', jumpPort: 'x', jumpUser: ' jim ', jumpAuth: 'password', jumpKeyPath: '/k' }))).toMatchObject({
      jumpHost: 'gate',
      jumpPort: 22,
      jumpUsername: 'jim',
      jumpAuthMethod: 'password',
      jumpPrivateKeyPath: '',
    });
    expect(fieldsToProfile(fields({ jumpHost: 'gate', jumpPort: '2200', jumpAuth: 'privatekey', jumpKeyPath: ' /k ' }))).toMatchObject({ jumpPort: 2200, jumpPrivateKeyPath: '/k' });
  });

  it('round-trips a profile with a jump host and reads an unknown method as a key', () => {
    const f = profileToFields({ jumpHost: 'gate', jumpPort: 2200, jumpUsername: 'jim', jumpAuthMethod: 'agent' });
    expect([f.jumpHost, f.jumpPort, f.jumpUser, f.jumpAuth]).toEqual(['gate', '2200', 'jim', 'agent']);
    expect(profileToFields({ jumpHost: 'gate', jumpAuthMethod: 'kerberos' }).jumpAuth).toBe('privatekey');
    expect(profileToFields(null)).toMatchObject({ jumpHost: '', jumpPort: '22', jumpUser: '' });
  });

  const host = (over: Record<string, unknown>) => ({
    alias: 'db', hostName: 'db.example', port: 0, user: '', identityFile: '', jumpHost: '', jumpPort: 0, jumpUser: '', jumpIdentityFile: '', unsupported: [],
    profile: {} as never, ...over,
  });
  it.each([
    [{}, 'db.example'],
    [{ user: 'ada', port: 2222, identityFile: '/k/db' }, 'ada@db.example:2222, key /k/db'],
    [{ jumpHost: 'gate', jumpUser: 'jim', jumpPort: 2200 }, 'db.example through jim@gate:2200'],
  ])('summarises %o as %j', (over, text) => {
    expect(configHostSummary(host(over))).toBe(text);
  });

  it('offers entries without a problem, unticked when the name is already saved', () => {
    const saved = [{ ...profileToFields(null), name: ' DB ' }].map(() => fieldsToProfile(fields({ name: ' DB ' })));
    expect(importable(host({}), saved)).toEqual({ enabled: true, ticked: false });
    expect(importable(host({ alias: 'other' }), saved)).toEqual({ enabled: true, ticked: true });
    expect(importable(host({ problem: 'no' }), [])).toEqual({ enabled: false, ticked: false });
  });
});
