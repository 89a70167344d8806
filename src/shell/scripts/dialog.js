// The dialog facility's page interface: __SHELL__.dialog.open and the dialogs the page may not use.
(function () {
  'use strict';
  const invoke = window.__SHELL__.core.invoke;
  window.__SHELL__.dialog = {
    /** Resolves to the chosen path (or paths with multiple), or null when cancelled. */
    open: (options) => invoke('plugin:dialog|open', {options: options || {}}),
    save: (options) => invoke('plugin:dialog|save', {options: options || {}}),
    message: (message, options) => invoke('plugin:dialog|message', Object.assign({message}, options || {})),
    ask: (message, options) => invoke('plugin:dialog|ask', Object.assign({message}, options || {})),
    confirm: (message, options) => invoke('plugin:dialog|confirm', Object.assign({message}, options || {})),
  };
})();
