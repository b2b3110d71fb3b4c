// The SSH connection form: profile fields, password or key, key generation and setup, host-key
// trust and the port-release question. It exists twice with the same behaviour, on the connect
// card (ids "ssh-...") and in the Settings editor ("settings-ssh-..."); the place that holds it
// gives it its message lines, its busy flag and what a trusted host continues with.

import { app } from '../bridge';
import type { HostKeyPrompt, Profile, Session, SSHConfigImport, SSHConnectRequest } from '../records';
import { h } from '../shell/dom';
import { errorText } from '../shell/errors';
import { confirmDialog, openDialog } from '../shell/modal';
import { RequestCounter } from '../shell/store';
import { configHostSummary, DEFAULT_SSH_PORT, fieldsToProfile, importable, portOr, profileLabel, profileToFields, visibility } from './ssh-profile';
import type { AuthChoice, JumpAuth, KeySource, SSHFields } from './ssh-profile';

export const DEFAULT_KEY_NAME = 'orvanta_ed25519';

export interface SSHFormHost {
  ok(text: string): void;
  error(err: unknown): void;
  clearLines(): void;
  // Runs an action under the connection-busy flag; refused (undefined) while it is held.
  busy<T>(label: string, action: () => Promise<T>): Promise<T | undefined>;
  isBusy(): boolean;
  // Inside the busy flag, after a host was trusted for a connect: the holder's connect (the
  // card) or switch (Settings).
  continueConnect(): Promise<void>;
  // Enter in one of the connection fields.
  submit(): void;
  // The message after a saved profile.
  savedMessage: string;
  // The user chose another profile in "Saved connection".
  profileChosen?(id: string): void;
  // A field changed (Settings re-checks its port note).
  changed?(): void;
  // Inside the busy flag, after a profile was removed and the list reloaded.
  removed?(): Promise<void>;
}

export type PendingAction = 'connect' | 'install';

export interface SSHForm {
  element: HTMLElement;
  loadProfiles(wanted?: string | null, keepSecrets?: boolean): Promise<void>;
  selectProfile(id: string): void;
  selectedId(): string;
  profiles(): Profile[];
  request(releasePort: boolean): SSHConnectRequest;
  // Connect (or test) with the port-release question; a connected session, or null when the
  // attempt ended without one (refused port release, host key to confirm).
  connect(call: (request: SSHConnectRequest) => Promise<Session>): Promise<Session | null>;
  test(call: (request: SSHConnectRequest) => Promise<Session>): Promise<void>;
  showHostKey(prompt: HostKeyPrompt, action: PendingAction): void;
  hideHostKey(): void;
  clearSecrets(): void;
  localPortInput(): HTMLInputElement;
  focusAfterError(err: unknown): void;
  reset(): void;
}

let uid = 0;

export function sshForm(prefix: string, host: SSHFormHost): SSHForm {
  const id = (name: string) => `${prefix}-${name}`;
  const inspections = new RequestCounter();
  let list: Profile[] = [];
  let pending: { prompt: HostKeyPrompt; action: PendingAction } | null = null;
  let suggestedName = '';

  // ---- controls ----
  const input = (name: string, type = 'text', extra: { placeholder?: string; autocomplete?: string; min?: string; max?: string; value?: string } = {}) => {
    const el = h('input', { id: id(name), type, spellcheck: false, autocomplete: 'off' });
    for (const [k, v] of Object.entries(extra)) el.setAttribute(k, v);
    if (extra.value !== undefined) el.value = extra.value;
    return el;
  };
  const field = (control: HTMLElement, label: string, ...after: (Node | null)[]) =>
    h('div', { class: 'field' }, h('label', { class: 'field-label', htmlFor: control.id, text: label }), control, ...after);
  const check = (control: HTMLInputElement, label: string) =>
    h('div', { class: 'field field-check' }, control, h('label', { class: 'field-label', htmlFor: control.id, text: label }));
  // A secret field with its Show/Hide button.
  const secret = (control: HTMLInputElement, label: string) => {
    const toggle = h('button', {
      type: 'button',
      id: control.id + '-toggle',
      class: 'btn btn-secondary btn-small',
      text: 'Show',
      attrs: { 'aria-controls': control.id, 'aria-label': 'Show ' + label },
    });
    toggle.addEventListener('click', () => {
      const reveal = control.type === 'password';
      control.type = reveal ? 'text' : 'password';
      toggle.textContent = reveal ? 'Hide' : 'Show';
      toggle.setAttribute('aria-label', (reveal ? 'Hide ' : 'Show ') + label);
    });
    return h('div', { class: 'field' }, h('label', { class: 'field-label', htmlFor: control.id, text: label }), h('div', { class: 'input-row' }, control, toggle));
  };
  const button = (name: string, text: string, kind = 'btn-secondary') => h('button', { type: 'button', id: id(name), class: 'btn ' + kind, text });
  const note = (text: string, noteId?: string) => h('p', { class: 'note', text, id: noteId ?? '' });
  const line = (name: string, kind: 'error' | 'ok' | 'status') =>
    h('p', { id: id(name), class: 'line ' + (kind === 'error' ? 'line-error' : kind === 'ok' ? 'line-ok' : 'line-status'), hidden: true, attrs: { role: kind === 'error' ? 'alert' : 'status' } });

  const profileSelect = h('select', { id: id('profile') });
  const name = input('name');
  const hostName = input('host');
  const user = input('user');
  const auth = h('select', { id: id('auth') }, h('option', { value: 'password', text: 'SSH Password' }), h('option', { value: 'privatekey', text: 'SSH Key' }));
  const password = input('password', 'password', { autocomplete: 'new-password' });
  const savePassword = input('save-password', 'checkbox');
  const clearPassword = input('clear-password', 'checkbox');
  const keySource = h('select', { id: id('key-source') }, h('option', { value: 'existing', text: 'Use Existing Key' }), h('option', { value: 'generate', text: 'Generate New Key' }));
  const keyPath = input('key-path');
  const browse = button('browse', 'Browse');
  const passphrase = input('passphrase', 'password', { placeholder: 'Only for an encrypted key', autocomplete: 'new-password' });
  const newPassphrase = input('new-passphrase', 'password', { autocomplete: 'new-password' });
  const confirmPassphrase = input('confirm-passphrase', 'password', { autocomplete: 'new-password' });
  const noPassphrase = input('no-passphrase', 'checkbox');
  const generate = button('generate', 'Generate New Key');
  const useSuggested = button('use-suggested', 'Use suggested name');
  const generateError = line('generate-error', 'error');
  const fingerprint = h('p', { id: id('public-fingerprint'), class: 'mono' });
  const publicKey = h('textarea', { id: id('public-key'), readOnly: true, rows: 3, spellcheck: false });
  const copyKey = button('copy-key', 'Copy Public Key');
  const installKey = button('install-key', 'Set Up Key on Server');
  const setupPassword = input('setup-password', 'password', { autocomplete: 'new-password' });
  const setupStatus = line('setup-status', 'status');
  const sshPort = input('port', 'number', { min: '1', max: '65535', value: '22' });
  const remoteHost = input('remote-host', 'text', { value: '127.0.0.1' });
  const remotePort = input('remote-port', 'number', { min: '1', max: '65535', value: '8080' });
  const localPort = input('local-port', 'number', { min: '1024', max: '65535', value: '18080' });
  const agent = input('agent', 'checkbox');
  const token = input('token', 'password', { placeholder: 'Saved token is used when this is blank', autocomplete: 'new-password' });
  const jumpHost = input('jump-host', 'text', { placeholder: 'Leave blank to connect directly' });
  const jumpPort = input('jump-port', 'number', { min: '1', max: '65535', value: '22' });
  const jumpUser = input('jump-user');
  const jumpAuth = h(
    'select',
    { id: id('jump-auth') },
    h('option', { value: 'password', text: 'SSH Password' }),
    h('option', { value: 'privatekey', text: 'SSH Key' }),
    h('option', { value: 'agent', text: 'SSH agent of this computer' }),
  );
  const jumpPassword = input('jump-password', 'password', { autocomplete: 'new-password' });
  const jumpKeyPath = input('jump-key-path');
  const jumpBrowse = button('jump-browse', 'Browse');
  jumpBrowse.setAttribute('aria-label', "Browse for the jump host's private key");
  const jumpPassphrase = input('jump-passphrase', 'password', { placeholder: 'Only for an encrypted key', autocomplete: 'new-password' });
  const importConfig = button('import-config', 'Import from SSH config');
  const save = button('save', 'Save profile');
  const remove = button('remove', 'Remove profile', 'btn-danger');
  const hostKeyMessage = h('p', { id: id('hostkey-message') });
  const hostKeyFingerprint = h('code', { id: id('hostkey-fingerprint'), class: 'mono' });
  const trust = button('trust', 'Trust this host', 'btn-primary');

  const fingerprintLabelId = id('public-fingerprint-label');
  fingerprint.setAttribute('aria-labelledby', fingerprintLabelId);
  const passwordGroup = h(
    'div',
    { id: id('password-group'), class: 'field-subgroup' },
    secret(password, 'SSH password'),
    check(savePassword, 'Save password on this computer'),
    check(clearPassword, 'Remove saved password'),
  );
  const keySourceField = field(keySource, 'SSH key');
  const existingGroup = h(
    'div',
    { id: id('existing-key'), class: 'field-subgroup' },
    h('div', { class: 'field' }, h('label', { class: 'field-label', htmlFor: keyPath.id, text: 'Private key path' }), h('div', { class: 'input-row' }, keyPath, browse)),
    secret(passphrase, 'Key passphrase'),
  );
  const generateGroup = h(
    'div',
    { id: id('generate-group'), class: 'field-subgroup' },
    note('Create an Ed25519 key on this computer. The private key stays here and is not sent to the server.'),
    secret(newPassphrase, 'Passphrase (optional)'),
    field(confirmPassphrase, 'Confirm passphrase'),
    h('p', { class: 'note note-warning', text: 'Without a passphrase, anyone who can read the key file can use it to connect.' }),
    check(noPassphrase, 'Create this key without a passphrase'),
    h('div', { class: 'button-row' }, generate, useSuggested),
    generateError,
  );
  const publicKeyPanel = h(
    'div',
    { id: id('public-key-panel'), class: 'field-subgroup' },
    h('div', { class: 'field' }, h('span', { class: 'field-label', id: fingerprintLabelId, text: 'Public key fingerprint' }), fingerprint),
    field(publicKey, 'Public key'),
    h('div', { class: 'button-row' }, copyKey, installKey),
    secret(setupPassword, 'SSH password for setup'),
    note(
      'The password is used once to authorize this public key and is not saved. If the server does not accept a password, copy the public key and ask an administrator to add it. Do not send the private key.',
    ),
    setupStatus,
  );
  const advanced = h(
    'details',
    { id: id('advanced'), class: 'advanced' },
    h('summary', { text: 'Advanced Options' }),
    field(sshPort, 'SSH port'),
    field(remoteHost, 'Remote Orvanta host'),
    field(remotePort, 'Remote Orvanta port'),
    field(localPort, 'Local forwarded port'),
    check(agent, 'Use the SSH agent of this computer'),
    note('The agent must already be running and contain your key.'),
  );
  const jumpPasswordGroup = h(
    'div',
    { id: id('jump-password-group'), class: 'field-subgroup' },
    secret(jumpPassword, 'Jump host password'),
    note('It is saved with the SSH password when "Save password on this computer" is ticked.'),
  );
  const jumpKeyGroup = h(
    'div',
    { id: id('jump-key-group'), class: 'field-subgroup' },
    h('div', { class: 'field' }, h('label', { class: 'field-label', htmlFor: jumpKeyPath.id, text: 'Jump host private key path' }), h('div', { class: 'input-row' }, jumpKeyPath, jumpBrowse)),
    secret(jumpPassphrase, 'Jump host key passphrase'),
  );
  const jumpSection = h(
    'details',
    { id: id('jump'), class: 'advanced' },
    h('summary', { text: 'Connect through a jump host' }),
    note('The connection goes to the jump host first and reaches the SSH server from there. Both host keys are checked.'),
    field(jumpHost, 'Jump host hostname or IP'),
    field(jumpPort, 'Jump host SSH port'),
    field(jumpUser, 'Jump host username'),
    field(jumpAuth, 'Jump host authentication'),
    jumpPasswordGroup,
    jumpKeyGroup,
  );
  const hostKeyPanel = h(
    'div',
    { id: id('hostkey'), class: 'hostkey-panel', hidden: true, tabIndex: -1, attrs: { role: 'region', 'aria-label': 'Host key' } },
    hostKeyMessage,
    h('div', { class: 'field' }, h('span', { class: 'field-label', id: id('hostkey-fingerprint-label'), text: 'SHA256 fingerprint' }), hostKeyFingerprint),
    trust,
  );
  hostKeyFingerprint.setAttribute('aria-labelledby', id('hostkey-fingerprint-label'));

  const element = h(
    'div',
    { class: 'ssh-form', id: id('form') },
    field(profileSelect, 'Saved connection'),
    h('div', { class: 'button-row' }, importConfig),
    field(name, 'Connection name'),
    field(hostName, 'Server hostname or IP'),
    field(user, 'SSH username'),
    field(auth, 'Authentication method'),
    passwordGroup,
    keySourceField,
    existingGroup,
    generateGroup,
    publicKeyPanel,
    advanced,
    jumpSection,
    field(token, 'Orvanta Personal Access Token'),
    h('div', { class: 'button-row' }, save, remove),
    hostKeyPanel,
  );
  element.dataset.form = String(++uid);

  // ---- rendering ----
  const applyVisibility = () => {
    const v = visibility(auth.value as AuthChoice, agent.checked, keySource.value as KeySource, publicKey.value !== '');
    passwordGroup.hidden = !v.password;
    keySourceField.hidden = !v.keySource;
    existingGroup.hidden = !v.existingKey;
    generateGroup.hidden = !v.generate;
    publicKeyPanel.hidden = !v.publicKey;
    jumpPasswordGroup.hidden = jumpAuth.value !== 'password';
    jumpKeyGroup.hidden = jumpAuth.value !== 'privatekey';
  };

  const setPublicKey = (key: string, print: string) => {
    publicKey.value = key;
    fingerprint.textContent = print;
    applyVisibility();
  };

  const inspect = (path: string) => {
    const n = inspections.next();
    app.InspectSSHPublicKey(path).then(
      (info) => {
        if (inspections.isLatest(n) && info?.found && info.publicKey) setPublicKey(info.publicKey, info.fingerprint ?? '');
      },
      () => undefined,
    );
  };

  const readFields = (): SSHFields => ({
    id: profileSelect.value,
    name: name.value,
    host: hostName.value,
    user: user.value,
    auth: auth.value as AuthChoice,
    agent: agent.checked,
    keyPath: keyPath.value,
    sshPort: sshPort.value,
    remoteHost: remoteHost.value,
    remotePort: remotePort.value,
    localPort: localPort.value,
    jumpHost: jumpHost.value,
    jumpPort: jumpPort.value,
    jumpUser: jumpUser.value,
    jumpAuth: jumpAuth.value as JumpAuth,
    jumpKeyPath: jumpKeyPath.value,
  });

  const emptySecrets = () => {
    passphrase.value = '';
    password.value = '';
    token.value = '';
    savePassword.checked = false;
    clearPassword.checked = false;
    jumpPassword.value = '';
    jumpPassphrase.value = '';
  };

  // Fills the fields from a profile (null: a new one). The typed secrets of an attempt still
  // under way (a host key to confirm) are kept when asked.
  const fill = (profile: Profile | null, keepSecrets = false) => {
    const f = profileToFields(profile);
    name.value = f.name;
    hostName.value = f.host;
    user.value = f.user;
    auth.value = f.auth;
    agent.checked = f.agent;
    keyPath.value = f.keyPath;
    sshPort.value = f.sshPort;
    remoteHost.value = f.remoteHost;
    remotePort.value = f.remotePort;
    localPort.value = f.localPort;
    jumpHost.value = f.jumpHost;
    jumpPort.value = f.jumpPort;
    jumpUser.value = f.jumpUser;
    jumpAuth.value = f.jumpAuth;
    jumpKeyPath.value = f.jumpKeyPath;
    // Collapsed unless the profile goes through a jump host.
    (jumpSection as HTMLDetailsElement).open = f.jumpHost !== '';
    keySource.value = 'existing';
    if (!keepSecrets) emptySecrets();
    suggestedName = '';
    useSuggested.hidden = true;
    setLineText(generateError, '');
    setLineText(setupStatus, '');
    inspections.invalidate();
    setPublicKey('', '');
    remove.hidden = !f.id;
    if (f.keyPath) inspect(f.keyPath);
    host.changed?.();
  };

  function setLineText(el: HTMLElement, text: string) {
    el.textContent = text;
    el.hidden = text === '';
  }

  const rebuildOptions = (selected: string) => {
    profileSelect.replaceChildren(h('option', { value: '', text: 'New profile' }), ...list.map((p) => h('option', { value: p.id, text: profileLabel(p) })));
    profileSelect.value = list.some((p) => p.id === selected) ? selected : '';
  };

  const selected = (): Profile | null => list.find((p) => p.id === profileSelect.value) ?? null;

  const hideHostKey = () => {
    pending = null;
    hostKeyPanel.hidden = true;
  };

  const showHostKey = (prompt: HostKeyPrompt, action: PendingAction) => {
    pending = prompt.can_approve ? { prompt, action } : null;
    hostKeyMessage.textContent = prompt.message || 'Confirm the SSH host key before connecting.';
    hostKeyFingerprint.textContent = prompt.fingerprint ?? '';
    trust.hidden = !prompt.can_approve;
    hostKeyPanel.hidden = false;
    // The panel is what needs an answer now: bring it into view and to the keyboard.
    hostKeyPanel.scrollIntoView?.({ block: 'nearest' });
    (prompt.can_approve ? trust : hostKeyPanel).focus();
  };

  const request = (releasePort: boolean): SSHConnectRequest => ({
    profile: fieldsToProfile(readFields()),
    token: token.value,
    passphrase: passphrase.value,
    password: password.value,
    save_password: savePassword.checked && !clearPassword.checked,
    clear_password: clearPassword.checked,
    release_port: releasePort,
    jump_password: jumpPassword.value,
    jump_passphrase: jumpPassphrase.value,
  });

  const loadProfiles = async (wanted?: string | null, keepSecrets = false) => {
    const want = wanted === undefined ? profileSelect.value : (wanted ?? '');
    const answer = await app.ListSSHProfiles();
    list = Array.isArray(answer) ? answer : [];
    rebuildOptions(want);
    fill(selected(), keepSecrets);
  };

  const connect = async (call: (r: SSHConnectRequest) => Promise<Session>): Promise<Session | null> => {
    pending = null;
    let session = await call(request(false));
    if (session.needs_port_release) {
      const agreed = await confirmDialog({
        title: 'Local port in use',
        message: session.port_message || 'Release the current local port and switch?',
        confirmLabel: 'Release and switch',
      });
      if (!agreed) return null;
      session = await call(request(true));
    }
    if (session.needs_port_release) return null;
    if (session.host_key) {
      const prompt = session.host_key;
      // The typed token, password and passphrase stay for the attempt the user confirms next.
      await loadProfiles(session.profile_id ?? profileSelect.value, true);
      showHostKey(prompt, 'connect');
      return null;
    }
    hideHostKey();
    token.value = '';
    passphrase.value = '';
    password.value = '';
    jumpPassword.value = '';
    jumpPassphrase.value = '';
    return session;
  };

  const test = async (call: (r: SSHConnectRequest) => Promise<Session>) => {
    pending = null;
    const session = await call(request(false));
    if (session.host_key) {
      showHostKey(session.host_key, 'connect');
      return;
    }
    host.ok(session.notice || 'SSH connection succeeded. The current session was not changed.');
  };

  // ---- key generation and setup (outside the busy flag) ----
  const runGenerate = async (useSuggestedName: boolean) => {
    setLineText(generateError, '');
    const phrase = newPassphrase.value;
    const confirmation = confirmPassphrase.value;
    if (phrase !== confirmation) {
      setLineText(generateError, 'The passphrases do not match.');
      confirmPassphrase.focus();
      return;
    }
    if (phrase === '' && !noPassphrase.checked) {
      setLineText(generateError, 'Confirm that you want to create this key without a passphrase.');
      noPassphrase.focus();
      return;
    }
    const keyName = useSuggestedName && suggestedName ? suggestedName : DEFAULT_KEY_NAME;
    try {
      const answer = await app.GenerateSSHKey(keyName, phrase, confirmation, phrase !== '' || noPassphrase.checked);
      if (!answer.created) {
        suggestedName = answer.suggestedName ?? '';
        useSuggested.hidden = suggestedName === '';
        setLineText(generateError, answer.message || 'An SSH key with that name already exists.');
        return;
      }
      suggestedName = '';
      useSuggested.hidden = true;
      keyPath.value = answer.privateKeyPath;
      keySource.value = 'existing';
      passphrase.value = phrase;
      newPassphrase.value = '';
      confirmPassphrase.value = '';
      noPassphrase.checked = false;
      setPublicKey(answer.publicKey, answer.fingerprint);
    } catch (err) {
      setLineText(generateError, errorText(err));
    }
  };

  const runInstall = async () => {
    const key = publicKey.value.trim();
    if (!key) {
      host.error('Generate or choose a key first.');
      return;
    }
    pending = null;
    setLineText(setupStatus, 'Setting up the key…');
    try {
      const answer = await app.InstallSSHPublicKey({
        host: hostName.value.trim(),
        port: portOr(sshPort.value, DEFAULT_SSH_PORT),
        username: user.value.trim(),
        password: setupPassword.value,
        public_key: key,
        private_key_path: keyPath.value.trim(),
        passphrase: passphrase.value,
      });
      setupPassword.value = '';
      if (answer.host_key) {
        showHostKey(answer.host_key, 'install');
        setLineText(setupStatus, answer.message || answer.host_key.message || 'Confirm the server, then set up the key again.');
        return;
      }
      const success = answer.ok && answer.verified && !answer.manual;
      const text = answer.message || (success ? 'The SSH key is set up on the server. You can connect with it.' : 'The public key still needs to be authorized.');
      setLineText(setupStatus, text);
      if (success) host.ok(text);
      else host.error(text);
    } catch (err) {
      setupPassword.value = '';
      setLineText(setupStatus, '');
      host.error(err);
    }
  };

  // ---- import from ~/.ssh/config ----
  // Lists the file's hosts with a tick each; the ticked ones become saved profiles.
  const runImport = async () => {
    host.clearLines();
    let found: SSHConfigImport;
    try {
      found = await app.ReadSSHConfig();
    } catch (err) {
      host.error(err);
      return;
    }
    const hosts = found?.hosts ?? [];
    const ticks: HTMLInputElement[] = [];
    const rows = hosts.map((entry, i) => {
      const state = importable(entry, list);
      const tick = h('input', { type: 'checkbox', id: id(`import-${i}`), checked: state.ticked, disabled: !state.enabled });
      ticks.push(tick);
      const details: Node[] = [h('span', { class: 'note', text: configHostSummary(entry) })];
      if (entry.problem) details.push(h('span', { class: 'line-error', text: entry.problem }));
      if (entry.unsupported?.length) details.push(h('span', { class: 'note', text: `Not imported: ${entry.unsupported.join(', ')}` }));
      return h(
        'li',
        { class: 'import-host' },
        h('div', { class: 'field field-check' }, tick, h('label', { class: 'field-label', htmlFor: tick.id, text: entry.alias })),
        ...details,
      );
    });
    const outcome = h('p', { id: id('import-error'), class: 'line line-error', hidden: true, attrs: { role: 'alert' } });
    const body: Node[] = [h('p', { class: 'note', text: `Read from ${found?.path ?? '~/.ssh/config'}. The file is not changed.` })];
    body.push(rows.length ? h('ul', { id: id('import-list'), class: 'import-list' }, ...rows) : h('p', { text: 'The file names no hosts to import.' }));
    if (found?.skipped?.length) body.push(h('p', { class: 'note', text: `Skipped patterns: ${found.skipped.join(', ')}` }));
    for (const n of found?.notes ?? []) body.push(h('p', { class: 'note', text: n }));
    body.push(outcome);
    const dialog = openDialog({
      id: id('import-dialog'),
      title: 'Import from SSH config',
      body,
      actions: [
        { label: 'Cancel', kind: 'secondary' },
        {
          label: 'Import selected',
          kind: 'primary',
          run: async () => {
            const chosen = hosts.filter((_, i) => ticks[i].checked && !ticks[i].disabled);
            if (!chosen.length) {
              setLineText(outcome, 'Tick at least one host to import.');
              return false;
            }
            let last = '';
            for (const entry of chosen) {
              try {
                const saved = await app.SaveSSHProfile({ ...entry.profile, id: '' });
                last = saved?.id ?? last;
              } catch (err) {
                setLineText(outcome, `${entry.alias}: ${errorText(err)}`);
                await loadProfiles(last || undefined);
                return false;
              }
            }
            await loadProfiles(last);
            host.ok(chosen.length === 1 ? 'Imported 1 SSH profile.' : `Imported ${chosen.length} SSH profiles.`);
            return true;
          },
        },
      ],
    });
    dialog.element.querySelector<HTMLElement>('input:not([disabled]), button')?.focus();
  };

  // ---- wiring ----
  profileSelect.addEventListener('change', () => {
    hideHostKey();
    fill(selected());
    host.profileChosen?.(profileSelect.value);
  });
  for (const c of [auth, keySource, agent, jumpAuth]) c.addEventListener('change', applyVisibility);
  for (const [a, b] of [
    [savePassword, clearPassword],
    [clearPassword, savePassword],
  ]) {
    a.addEventListener('change', () => {
      if (a.checked) b.checked = false;
    });
  }
  localPort.addEventListener('input', () => host.changed?.());

  browse.addEventListener('click', async () => {
    try {
      const path = await app.ChoosePrivateKey();
      if (!path) return;
      keyPath.value = path;
      keySource.value = 'existing';
      inspect(path);
      applyVisibility();
    } catch (err) {
      host.error(err);
    }
  });
  jumpBrowse.addEventListener('click', async () => {
    try {
      const path = await app.ChoosePrivateKey();
      if (path) jumpKeyPath.value = path;
    } catch (err) {
      host.error(err);
    }
  });
  importConfig.addEventListener('click', () => {
    if (host.isBusy()) return;
    void runImport();
  });
  generate.addEventListener('click', () => void runGenerate(false));
  useSuggested.addEventListener('click', () => void runGenerate(true));
  copyKey.addEventListener('click', async () => {
    try {
      await app.CopySSHPublicKey(publicKey.value);
      host.ok('Public key copied. Send only the public key.');
    } catch (err) {
      host.error(err);
    }
  });
  installKey.addEventListener('click', () => void runInstall());

  save.addEventListener('click', () => {
    void host.busy('Saving the profile…', async () => {
      host.clearLines();
      try {
        const saved = await app.SaveSSHProfile(request(false).profile);
        await loadProfiles(saved?.id ?? '');
        host.ok(host.savedMessage);
      } catch (err) {
        host.error(err);
      }
    });
  });

  remove.addEventListener('click', () => {
    const profileId = profileSelect.value;
    if (!profileId || host.isBusy()) return;
    void host.busy('Removing the profile…', async () => {
      const agreed = await confirmDialog({
        title: 'Remove profile',
        message: 'Remove this SSH profile and delete its saved token?',
        confirmLabel: 'Remove',
        danger: true,
      });
      if (!agreed) return;
      host.clearLines();
      try {
        await app.DeleteSSHProfile(profileId);
        await loadProfiles('');
        hideHostKey();
        await host.removed?.();
      } catch (err) {
        host.error(err);
      }
    });
  });

  trust.addEventListener('click', () => {
    if (!pending || host.isBusy()) return;
    const { prompt, action } = pending;
    void host.busy('Trusting the host…', async () => {
      host.clearLines();
      try {
        await app.ApproveSSHHostKey(prompt.address, prompt.fingerprint);
        hideHostKey();
      } catch (err) {
        host.error(err);
        return;
      }
      if (action === 'install') await runInstall();
      else await host.continueConnect();
    });
  });

  // Enter in a field acts on it: generate in the passphrase fields, key setup in its password
  // field, and Connect elsewhere.
  element.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || !(e.target instanceof HTMLInputElement)) return;
    const target = e.target;
    if (target.type === 'checkbox') return;
    e.preventDefault();
    if (target === newPassphrase || target === confirmPassphrase) void runGenerate(false);
    else if (target === setupPassword) void runInstall();
    else host.submit();
  });

  applyVisibility();
  remove.hidden = true;
  useSuggested.hidden = true;
  rebuildOptions('');

  // The first field that needs input after a failure: the one the message names, else the
  // first empty required one.
  const focusAfterError = (err: unknown) => {
    const text = errorText(err).toLowerCase();
    const visible = (el: HTMLElement) => !el.closest('[hidden]');
    const named: [RegExp, HTMLInputElement][] = [
      [/token/, token],
      [/profile name|connection name/, name],
      [/jump host's password|jump host.*password/, jumpPassword],
      [/jump host's username/, jumpUser],
      [/jump host's private key/, jumpKeyPath],
      [/jump host/, jumpHost],
      [/passphrase/, passphrase],
      [/password/, password],
      [/user ?name|username/, user],
      [/host ?name|hostname|ssh host/, hostName],
      [/key (file|path)|private key/, keyPath],
    ];
    for (const [pattern, control] of named) {
      if (pattern.test(text) && jumpSection.contains(control)) (jumpSection as HTMLDetailsElement).open = true;
      if (pattern.test(text) && visible(control)) {
        control.focus();
        return;
      }
    }
    const empty = [hostName, user, password, keyPath].find((c) => visible(c) && c.value.trim() === '');
    (empty ?? hostName).focus();
  };

  return {
    element,
    loadProfiles,
    selectProfile(profileId: string) {
      profileSelect.value = list.some((p) => p.id === profileId) ? profileId : '';
      hideHostKey();
      fill(selected());
    },
    selectedId: () => profileSelect.value,
    profiles: () => list,
    request,
    connect,
    test,
    showHostKey,
    hideHostKey,
    clearSecrets: emptySecrets,
    localPortInput: () => localPort,
    focusAfterError,
    reset() {
      hideHostKey();
      emptySecrets();
      setupPassword.value = '';
      newPassphrase.value = '';
      confirmPassphrase.value = '';
    },
  };
}
