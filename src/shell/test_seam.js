// Test builds only: lets end-to-end tests answer native dialogs and deliver file drops.
function seamCall(method, ...args) {
  return new Promise((resolve) => {
    const run = () => seamHost[method](...args, resolve);
    if (seamHost) run();
    else seamQueue.push(run);
  });
}
let seamHost = null;
const seamQueue = [];
var onChannelReady = (channel) => {
  seamHost = channel.objects.testSeam;
  while (seamQueue.length) seamQueue.shift()();
};
Object.defineProperty(bridge, 'test', {
  value: Object.freeze({
    // Answers for the next native dialogs, in order; "" answers as a cancel.
    answerDialogs: (answers) => seamCall('answerDialogs', JSON.stringify(answers)),
    // The dialogs shown so far: [{kind, title, defaultFilename, filters}].
    dialogLog: () => seamCall('dialogLog').then((t) => JSON.parse(t)),
    // Drops files on the window as the desktop would.
    drop: (paths) => seamCall('drop', JSON.stringify(paths)),
    // Emits a status text as the program's operations do.
    emitStatus: (message) => seamCall('emitStatus', String(message)),
  }),
});
