// A stand-in page script until the real page lands: shows whether the shell's interface is present
// and answers a command through it.
(function () {
  'use strict';
  const line = document.getElementById('bridge');
  const shell = window.__SHELL__;
  if (!shell) {
    line.textContent = '桥接不可用';
    return;
  }
  line.textContent = '桥接已就绪 · ' + shell.core.convertFileSrc('');
  shell.core.invoke('last_library').then(
    (value) => { document.getElementById('version').textContent = 'last_library: ' + JSON.stringify(value); },
    (error) => { document.getElementById('version').textContent = 'last_library: ' + error; });
})();
