// Installed before page scripts run. window.bridge.App.<Operation>(...args) returns a promise that
// resolves with the operation's result and rejects with its one-line error text.
const pending = new Map();
const listeners = new Map();
const outbox = [];
let host = null;
let nextId = 1;

function send(message) {
  if (host) host[message[0]](...message.slice(1));
  else outbox.push(message);
}

function invoke(operation, args) {
  return new Promise((resolve, reject) => {
    const id = String(nextId++);
    pending.set(id, { resolve, reject });
    let json;
    try {
      json = JSON.stringify(args);
    } catch (e) {
      pending.delete(id);
      reject('The arguments of ' + operation + ' cannot be sent.');
      return;
    }
    send(['call', id, operation, json]);
  });
}

const App = new Proxy(Object.create(null), {
  get(_target, name) {
    // Not a thenable, so awaiting window.bridge.App does not call the program.
    if (typeof name !== 'string' || name === 'then') return undefined;
    return (...args) => invoke(name, args);
  },
});

function on(eventName, callback) {
  if (typeof callback !== 'function') throw new TypeError('bridge.on needs a function');
  if (!listeners.has(eventName)) listeners.set(eventName, new Set());
  listeners.get(eventName).add(callback);
  return () => listeners.get(eventName).delete(callback);
}

function openURL(url) {
  send(['openURL', String(url)]);
}

const bridge = { App, on, openURL };
Object.defineProperty(window, 'bridge', { value: bridge, writable: false, configurable: false, enumerable: false });

new QWebChannel(qt.webChannelTransport, (channel) => {
  host = channel.objects.bridgeHost;
  host.reply.connect((id, ok, payload) => {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (!ok) {
      p.reject(payload);
      return;
    }
    let value;
    try {
      value = JSON.parse(payload);
    } catch (e) {
      p.reject('The program sent an answer that is not valid JSON.');
      return;
    }
    p.resolve(value);
  });
  host.replyParked.connect((id, token) => {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    // A large answer is read once, straight into an object, from the program's own address
    // (a request rather than fetch(), which this engine does not allow on the program's scheme).
    const request = new XMLHttpRequest();
    request.open('GET', 'app://orvanta/reply/' + token);
    request.responseType = 'json';
    const failed = () => p.reject('The program sent an answer that is not valid JSON.');
    request.onload = () => (request.response === null ? failed() : p.resolve(request.response));
    request.onerror = failed;
    request.send();
  });
  host.event.connect((name, argsJson) => {
    const set = listeners.get(name);
    if (!set) return;
    let args;
    try {
      args = JSON.parse(argsJson);
    } catch (e) {
      return;
    }
    for (const cb of Array.from(set)) {
      try {
        cb(...args);
      } catch (e) {
        console.error(e);
      }
    }
  });
  if (typeof onChannelReady === 'function') onChannelReady(channel);
  while (outbox.length) send(outbox.shift());
});
