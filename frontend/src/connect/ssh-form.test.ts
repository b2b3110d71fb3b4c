import { describe, expect, it } from 'vitest';
import type { HostKeyPrompt, Profile, Session } from '../records';
import { settle } from '../testing/fake-bridge';
import { $, SESSION, bootPage, choose, shown, startingBridge } from '../testing/page';

const input = (id: string) => $(id) as HTMLInputElement;
const type = (id: string, value: string) => {
  input(id).value = value;
  input(id).dispatchEvent(new Event('input'));
};
const tick = (id: string) => {
  input(id).checked = !input(id).checked;
  input(id).dispatchEvent(new Event('change'));
};
const dialogButton = (label: string) =>
  Array.from(document.querySelectorAll<HTMLButtonElement>('[role="dialog"] button')).find((b) => b.textContent === label)!;

const PROFILE: Profile = {
  id: 'p1',
  name: 'Lab',
  sshHost: 'ssh.example.test',
  sshPort: 2222,
  username: 'deploy',
  authMethod: 'password',
  privateKeyPath: '',
  remoteHost: '127.0.0.1',
  remotePort: 8080,
  localPort: 18080,
  connectTimeoutSec: 20,
  keepaliveSec: 30,
  maxReconnects: 5,
};

const PROMPT: HostKeyPrompt = {
  kind: 'unknown',
  address: '[ssh.example.test]:2222',
  key_type: 'ssh-ed25519',
  fingerprint: 'SHA256:abc',
  message: 'The host ssh.example.test is not known yet.',
  can_approve: true,
};

const SSH_SESSION: Session = {
  ...SESSION,
  connection_mode: 'ssh',
  profile_id: 'p1',
  profile_name: 'Lab',
  ssh_host: 'ssh.example.test',
  ssh_port: 2222,
  auth_method: 'password',
  local_port: 18080,
  remote_target: '127.0.0.1:8080',
};

async function sshMode(profiles: Profile[] = []) {
  const bridge = startingBridge(null).answer('ListSSHProfiles', profiles).answer('InspectSSHPublicKey', { found: false });
  const page = await bootPage(bridge);
  $('mode-ssh').click();
  await settle();
  return { bridge, ...page };
}

describe('the SSH form on the connect card', { timeout: 20000 }, () => {
  it('keeps the typed secrets through the host-key prompt so that Trust connects without retyping', async () => {
    const { bridge } = await sshMode();
    expect(shown('ssh-fields')).toBe(true);
    type('ssh-host', 'ssh.example.test');
    type('ssh-user', 'deploy');
    choose('ssh-auth', 'password');
    type('ssh-password', 'hunter2');
    type('ssh-token', 'orv_secret');
    bridge.answer('ListSSHProfiles', [PROFILE]);
    bridge.answerOnce('ConnectSSH', { ...SESSION, connected: false, connection_mode: 'ssh', profile_id: 'p1', host_key: PROMPT });
    input('ssh-token').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    await settle();
    expect(shown('ssh-hostkey')).toBe(true);
    expect($('ssh-hostkey-fingerprint').textContent).toBe('SHA256:abc');
    expect(($('ssh-profile') as HTMLSelectElement).value).toBe('p1');
    expect([input('ssh-token').value, input('ssh-password').value]).toEqual(['orv_secret', 'hunter2']);

    bridge.answer('ApproveSSHHostKey', undefined).answerOnce('ConnectSSH', SSH_SESSION);
    $('ssh-trust').click();
    await settle();
    expect(bridge.callsOf('ApproveSSHHostKey')).toEqual([['[ssh.example.test]:2222', 'SHA256:abc']]);
    const [, second] = bridge.callsOf('ConnectSSH') as [unknown[], [{ token: string; password: string; profile: Profile }]];
    expect([second[0].token, second[0].password, second[0].profile.id]).toEqual(['orv_secret', 'hunter2', 'p1']);
    expect(shown('screen-app')).toBe(true);
    expect($('header-host').textContent).toBe('Lab');
    expect([input('ssh-token').value, input('ssh-password').value]).toEqual(['', '']);
  });

  it('shows a prompt that cannot be approved without the Trust button', async () => {
    const { bridge } = await sshMode([PROFILE]);
    choose('ssh-profile', 'p1');
    bridge.answerOnce('TestSSH', { ...SESSION, connection_mode: 'ssh', host_key: { ...PROMPT, can_approve: false, message: 'The host key changed.' } });
    $('test-btn').click();
    await settle();
    expect(shown('ssh-hostkey')).toBe(true);
    expect($('ssh-hostkey-message').textContent).toBe('The host key changed.');
    expect(shown('ssh-trust')).toBe(false);
    $('ssh-trust').click();
    await settle();
    expect(bridge.callsOf('ApproveSSHHostKey')).toHaveLength(0);
  });

  it('asks before releasing the local port; a refusal ends the attempt without a message', async () => {
    const { bridge, store } = await sshMode([PROFILE]);
    choose('ssh-profile', 'p1');
    const busyPort = { ...SESSION, connected: false, connection_mode: 'ssh', needs_port_release: true, port_message: 'Port 18080 is busy.' };
    bridge.answer('ConnectSSH', busyPort);
    $('connect-btn').click();
    await settle();
    expect(document.querySelector('[role="dialog"]')?.textContent).toContain('Port 18080 is busy.');
    dialogButton('Cancel').click();
    await settle();
    expect(bridge.callsOf('ConnectSSH')).toHaveLength(1);
    expect([shown('connect-error'), shown('connect-ok'), shown('screen-connect'), store.state.busy.general]).toEqual([false, false, true, false]);

    bridge.answerOnce('ConnectSSH', busyPort).answerOnce('ConnectSSH', SSH_SESSION);
    $('connect-btn').click();
    await settle();
    dialogButton('Release and switch').click();
    await settle();
    const calls = bridge.callsOf('ConnectSSH') as [{ release_port: boolean }][];
    expect(calls.slice(1).map(([r]) => r.release_port)).toEqual([false, true]);
    expect(shown('screen-app')).toBe(true);
  });

  it('ticking the agent box hides the password group and saves "agent"', async () => {
    const { bridge } = await sshMode();
    choose('ssh-auth', 'password');
    expect(shown('ssh-password-group')).toBe(true);
    ($('ssh-advanced') as HTMLDetailsElement).open = true;
    tick('ssh-agent');
    expect([shown('ssh-password-group'), shown('ssh-key-source')]).toEqual([false, false]);
    type('ssh-host', 'h');
    bridge.answer('SaveSSHProfile', { ...PROFILE, id: 'p9', authMethod: 'agent' }).answer('ListSSHProfiles', [{ ...PROFILE, id: 'p9', authMethod: 'agent' }]);
    $('ssh-save').click();
    await settle();
    expect((bridge.callsOf('SaveSSHProfile')[0][0] as Profile).authMethod).toBe('agent');
    expect($('connect-ok').textContent).toBe('Profile saved.');
    expect([($('ssh-profile') as HTMLSelectElement).value, shown('ssh-remove')]).toEqual(['p9', true]);
  });

  it('generates a key: collisions with and without a suggestion, then the passphrase stays for the connect', async () => {
    const { bridge } = await sshMode();
    choose('ssh-key-source', 'generate');
    type('ssh-new-passphrase', 'pw1');
    type('ssh-confirm-passphrase', 'pw2');
    $('ssh-generate').click();
    await settle();
    expect($('ssh-generate-error').textContent).toBe('The passphrases do not match.');
    type('ssh-new-passphrase', '');
    type('ssh-confirm-passphrase', '');
    $('ssh-generate').click();
    await settle();
    expect($('ssh-generate-error').textContent).toBe('Confirm that you want to create this key without a passphrase.');
    expect(bridge.callsOf('GenerateSSHKey')).toHaveLength(0);

    type('ssh-new-passphrase', 'pw');
    type('ssh-confirm-passphrase', 'pw');
    bridge.answerOnce('GenerateSSHKey', { created: false, suggestedName: '', message: 'The key file already exists.' });
    $('ssh-generate').click();
    await settle();
    expect([$('ssh-generate-error').textContent, shown('ssh-use-suggested')]).toEqual(['The key file already exists.', false]);

    bridge.answerOnce('GenerateSSHKey', { created: false, suggestedName: 'orvanta_ed25519_2' });
    $('ssh-generate').click();
    await settle();
    expect([$('ssh-generate-error').textContent, shown('ssh-use-suggested')]).toEqual(['An SSH key with that name already exists.', true]);

    bridge.answerOnce('GenerateSSHKey', {
      created: true,
      name: 'orvanta_ed25519_2',
      privateKeyPath: '/home/u/.ssh/orvanta_ed25519_2',
      publicKey: 'ssh-ed25519 AAAA orvanta',
      fingerprint: 'SHA256:key',
    });
    $('ssh-use-suggested').click();
    await settle();
    expect(bridge.callsOf('GenerateSSHKey').map((c) => c[0])).toEqual(['orvanta_ed25519', 'orvanta_ed25519', 'orvanta_ed25519_2']);
    expect(bridge.callsOf('GenerateSSHKey')[2]).toEqual(['orvanta_ed25519_2', 'pw', 'pw', true]);
    expect([input('ssh-key-path').value, input('ssh-passphrase').value, input('ssh-new-passphrase').value]).toEqual(['/home/u/.ssh/orvanta_ed25519_2', 'pw', '']);
    expect([shown('ssh-existing-key'), shown('ssh-public-key-panel'), shown('ssh-use-suggested')]).toEqual([true, true, false]);
    expect($('ssh-public-fingerprint').textContent).toBe('SHA256:key');
  });

  it('sets the key up with the password, emptying it, and asks to trust the host first when needed', async () => {
    const { bridge } = await sshMode();
    type('ssh-host', 'ssh.example.test');
    type('ssh-user', 'deploy');
    ($('ssh-advanced') as HTMLDetailsElement).open = true;
    type('ssh-port', '0');
    $('ssh-install-key').click();
    await settle();
    expect($('connect-error').textContent).toBe('Generate or choose a key first.');

    bridge.answer('ChoosePrivateKey', '/keys/id').answer('InspectSSHPublicKey', { found: true, publicKey: 'ssh-ed25519 AAAA', fingerprint: 'SHA256:k' });
    $('ssh-browse').click();
    await settle();
    expect(shown('ssh-public-key-panel')).toBe(true);
    type('ssh-setup-password', 'hunter2');
    bridge.answerOnce('InstallSSHPublicKey', { ok: false, host_key: PROMPT });
    $('ssh-install-key').click();
    await settle();
    expect(input('ssh-setup-password').value).toBe('');
    expect($('ssh-setup-status').textContent).toBe('The host ssh.example.test is not known yet.');
    expect(bridge.callsOf('InstallSSHPublicKey')[0][0]).toMatchObject({ host: 'ssh.example.test', port: 22, username: 'deploy', password: 'hunter2', private_key_path: '/keys/id' });

    bridge.answer('ApproveSSHHostKey', undefined).answerOnce('InstallSSHPublicKey', { ok: true, verified: true, manual: false, message: '' });
    $('ssh-trust').click();
    await settle();
    expect((bridge.callsOf('InstallSSHPublicKey')[1][0] as { password: string }).password).toBe('');
    expect($('connect-ok').textContent).toBe('The SSH key is set up on the server. You can connect with it.');
    expect(bridge.callsOf('ConnectSSH')).toHaveLength(0);
  });

  it('selecting a profile fills the form, empties the secrets and inspects its key', async () => {
    const keyed = { ...PROFILE, id: 'p2', authMethod: 'privatekey', privateKeyPath: '/keys/lab' };
    const { bridge } = await sshMode([PROFILE, keyed]);
    type('ssh-token', 'typed');
    bridge.answer('InspectSSHPublicKey', { found: true, publicKey: 'ssh-ed25519 BBBB', fingerprint: 'SHA256:lab' });
    choose('ssh-profile', 'p2');
    await settle();
    expect([input('ssh-host').value, input('ssh-port').value, input('ssh-token').value, ($('ssh-auth') as HTMLSelectElement).value]).toEqual([
      'ssh.example.test',
      '2222',
      '',
      'privatekey',
    ]);
    expect(bridge.callsOf('InspectSSHPublicKey')).toEqual([['/keys/lab']]);
    expect($('ssh-public-fingerprint').textContent).toBe('SHA256:lab');
    choose('ssh-profile', 'p1');
    expect([shown('ssh-password-group'), shown('ssh-public-key-panel')]).toEqual([true, false]);
  });

  it('focuses the field a failure names', async () => {
    const { bridge } = await sshMode([PROFILE]);
    choose('ssh-profile', 'p1');
    bridge.failOnce('ConnectSSH', 'Enter a Personal Access Token.');
    $('connect-btn').click();
    await settle();
    expect($('connect-error').textContent).toBe('Enter a Personal Access Token.');
    expect(document.activeElement).toBe($('ssh-token'));
  });

  it('opens in SSH mode for a restored SSH session that is not connected, with its profile', async () => {
    const bridge = startingBridge(null)
      .answer('RestoreSession', { ...SSH_SESSION, connected: false })
      .answer('ListSSHProfiles', [PROFILE])
      .answer('InspectSSHPublicKey', { found: false });
    await bootPage(bridge);
    expect([$('mode-ssh').getAttribute('aria-selected'), shown('ssh-fields'), shown('direct-fields')]).toEqual(['true', true, false]);
    expect(($('ssh-profile') as HTMLSelectElement).value).toBe('p1');
  });

  it('keeps the jump host collapsed until used, sends its fields and secret, and trusts both hops in turn', async () => {
    const viaGate: Profile = { ...PROFILE, id: 'p2', name: 'Behind', jumpHost: 'gate.example.test', jumpPort: 2200, jumpUsername: 'jim', jumpAuthMethod: 'password' };
    const { bridge } = await sshMode([PROFILE, viaGate]);
    expect(($('ssh-jump') as HTMLDetailsElement).open).toBe(false);
    choose('ssh-profile', 'p2');
    expect(($('ssh-jump') as HTMLDetailsElement).open).toBe(true);
    expect([input('ssh-jump-host').value, input('ssh-jump-port').value, input('ssh-jump-user').value]).toEqual(['gate.example.test', '2200', 'jim']);
    expect([shown('ssh-jump-password'), shown('ssh-jump-key-path')]).toEqual([true, false]);
    choose('ssh-jump-auth', 'privatekey');
    expect([shown('ssh-jump-password'), shown('ssh-jump-key-path')]).toEqual([false, true]);
    choose('ssh-jump-auth', 'password');
    type('ssh-jump-password', 'gate-secret');
    type('ssh-password', 'target-secret');

    const jumpPrompt = { ...PROMPT, address: '[gate.example.test]:2200', message: 'Jump host: SSH host [gate.example.test]:2200 is not trusted yet.' };
    const targetPrompt = { ...PROMPT, fingerprint: 'SHA256:def', message: 'Target server (through the jump host): SSH host [ssh.example.test]:2222 is not trusted yet.' };
    const asking = (prompt: HostKeyPrompt) => ({ ...SESSION, connected: false, connection_mode: 'ssh', profile_id: 'p2', host_key: prompt });
    bridge.answer('ApproveSSHHostKey', undefined);
    bridge.answerOnce('ConnectSSH', asking(jumpPrompt)).answerOnce('ConnectSSH', asking(targetPrompt)).answerOnce('ConnectSSH', { ...SSH_SESSION, profile_id: 'p2' });
    $('connect-btn').click();
    await settle();
    expect($('ssh-hostkey-message').textContent).toBe(jumpPrompt.message);
    $('ssh-trust').click();
    await settle();
    expect($('ssh-hostkey-message').textContent).toBe(targetPrompt.message);
    $('ssh-trust').click();
    await settle();
    expect(bridge.callsOf('ApproveSSHHostKey')).toEqual([
      ['[gate.example.test]:2200', 'SHA256:abc'],
      ['[ssh.example.test]:2222', 'SHA256:def'],
    ]);
    const requests = bridge.callsOf('ConnectSSH').map((c) => c[0] as { profile: Profile; jump_password: string; password: string });
    expect(requests).toHaveLength(3);
    for (const r of requests) {
      expect(r.profile).toMatchObject({ jumpHost: 'gate.example.test', jumpPort: 2200, jumpUsername: 'jim', jumpAuthMethod: 'password', jumpPrivateKeyPath: '' });
      expect([r.jump_password, r.password]).toEqual(['gate-secret', 'target-secret']);
    }
    expect(shown('screen-app')).toBe(true);
    expect(input('ssh-jump-password').value).toBe('');

    // A direct profile sends no jump keys at all.
    choose('ssh-profile', 'p1');
    expect(($('ssh-jump') as HTMLDetailsElement).open).toBe(false);
  });

  it('imports the ticked hosts of the SSH config and says what was left out', async () => {
    const { bridge } = await sshMode([PROFILE]);
    const entry = (alias: string, over: Record<string, unknown> = {}) => ({
      alias,
      hostName: alias + '.example.test',
      port: 0,
      user: 'ada',
      identityFile: '',
      jumpHost: '',
      jumpPort: 0,
      jumpUser: '',
      jumpIdentityFile: '',
      unsupported: [] as string[],
      profile: { ...PROFILE, id: '', name: alias, sshHost: alias + '.example.test', username: 'ada', authMethod: 'agent' },
      ...over,
    });
    bridge.answer('ReadSSHConfig', {
      path: '/home/ada/.ssh/config',
      hosts: [
        entry('db', { jumpHost: 'gate.example.test', jumpUser: 'jim', unsupported: ['ForwardAgent', 'LocalForward'] }),
        entry('Lab'),
        entry('far', { problem: 'ProxyJump through more than one jump host is not supported' }),
      ],
      skipped: ['*'],
      notes: ['Match blocks are not read'],
    });
    $('ssh-import-config').click();
    await settle();
    const dialog = $('ssh-import-dialog');
    expect(dialog.textContent).toContain('ada@db.example.test through jim@gate.example.test');
    expect(dialog.textContent).toContain('Not imported: ForwardAgent, LocalForward');
    expect(dialog.textContent).toContain('ProxyJump through more than one jump host is not supported');
    expect(dialog.textContent).toContain('Skipped patterns: *');
    expect(dialog.textContent).toContain('Match blocks are not read');
    // A name already saved starts unticked; an entry with a problem cannot be ticked.
    expect([input('ssh-import-0').checked, input('ssh-import-1').checked, input('ssh-import-2').checked]).toEqual([true, false, false]);
    expect(input('ssh-import-2').disabled).toBe(true);

    bridge.answer('SaveSSHProfile', { ...PROFILE, id: 'p9', name: 'db' }).answer('ListSSHProfiles', [PROFILE, { ...PROFILE, id: 'p9', name: 'db' }]);
    dialogButton('Import selected').click();
    await settle();
    const saved = bridge.callsOf('SaveSSHProfile').map((c) => c[0] as Profile);
    expect(saved.map((p) => p.name)).toEqual(['db']);
    expect(saved[0].id).toBe('');
    expect(document.getElementById('ssh-import-dialog')).toBeNull();
    expect(($('ssh-profile') as HTMLSelectElement).value).toBe('p9');
  });
});
