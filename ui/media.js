// Waveforms drawn from a file's precomputed peaks, covers (the embedded art or a gradient from the
// file's hash), audio thumbnails, the one shared request per file for a playable copy, and the fallback
// that video elements get when the engine cannot play their file. Takes only its arguments.
const Media = (() => {
  'use strict';

  const T = {
    convert: '这个格式需要先转换，正在处理…',
    convertWait: '大文件要等一会儿，转好后自动播放',
    cannotPlay: '放不了：',
    openExternal: '用系统播放器打开',
  };

  const BARS_WITHOUT_PEAKS = 64;

  /** Relative path → the one promise of its playable copy's URL; a failed request is forgotten. */
  const READY = new Map();

  function esc(v) {
    return String(v).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
  }

  function errText(e) {
    return e && typeof e === 'object' && 'message' in e ? String(e.message) : String(e);
  }

  /** Base-36 digits → values from 0 to 1 ("0" → 0, "z" → 1); a digit that is none counts as 0. */
  function peaksOf(s) {
    if (!s) return [];
    return Array.from(String(s), c => (parseInt(c, 36) || 0) / 35);
  }

  function hueOf(hash) {
    return (parseInt(String(hash || '').slice(0, 6), 16) || 0) % 360;
  }

  /**
   * Bars centred on the middle line, at least 3 units high, so a file without peaks still shows progress.
   * Each bar is one closed rectangle of a single path: the same picture as an element per bar, but a
   * card with a waveform adds two elements to the document instead of two hundred.
   */
  function bars(peaks) {
    const list = peaks.length ? peaks : new Array(BARS_WITHOUT_PEAKS).fill(0);
    const w = 100 / list.length;
    const width = (0.68 * w).toFixed(2);
    let d = '';
    list.forEach((p, i) => {
      const h = Math.max(3, p * 94);
      d += `M${(i * w + 0.16 * w).toFixed(2)} ${(50 - h / 2).toFixed(2)}h${width}v${h.toFixed(2)}h-${width}z`;
    });
    return `<path d="${d}"/>`;
  }

  /** Two identical drawings: w1 above is clipped to the played part (--p), so progress never redraws bars. */
  function waveHTML(peaks, hash) {
    const drawn = bars(typeof peaks === 'string' ? peaksOf(peaks) : (peaks || []));
    const svg = cls => `<svg class="${cls}" viewBox="0 0 100 100" preserveAspectRatio="none" aria-hidden="true">${drawn}</svg>`;
    return `<div class="wv" data-wh="${esc(hash)}">${svg('w0')}${svg('w1')}</div>`;
  }

  const NOTE_ICON = '<svg viewBox="0 0 24 24" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' +
    '<circle cx="6" cy="18" r="3"/><circle cx="18" cy="16" r="3"/><path d="M9 18V5L21 3V16"/></svg>';

  function artHTML(hash, coverUrl) {
    const h = hueOf(hash);
    if (coverUrl) return `<div class="art" style="--h:${h}"><img loading="lazy" alt="" src="${esc(coverUrl)}"></div>`;
    return `<div class="art gen" style="--h:${h}">${NOTE_ICON}</div>`;
  }

  function audioThumbHTML(hash, coverUrl, peaks) {
    const img = coverUrl ? `<img loading="lazy" alt="" src="${esc(coverUrl)}">` : '';
    return `<div class="aut${coverUrl ? ' cv' : ''}" style="--h:${hueOf(hash)}">${img}<div class="auw">${waveHTML(peaks, hash)}</div></div>`;
  }

  /** All callers for one file share one back-end request; a success is kept for the page load. */
  function playableUrl(rel) {
    if (READY.has(rel)) return READY.get(rel);
    const promise = Promise.resolve()
      .then(() => window.__makePlayable(rel))
      .catch(e => {
        READY.delete(rel);
        throw e;
      });
    READY.set(rel, promise);
    return promise;
  }

  /** On the video's first error: a message over it, a playable copy, and a way out when none can be made. */
  function guardVideo(v, rel, onOpenExternal) {
    v.addEventListener('error', () => {
      if (v.dataset.fb) return;
      v.dataset.fb = '1';
      const box = v.parentElement;
      if (!box) return;
      let msg = box.querySelector('.mvmsg');
      if (!msg) {
        msg = document.createElement('div');
        msg.className = 'mvmsg';
        box.appendChild(msg);
      }
      msg.innerHTML = `${esc(T.convert)}<br><small>${esc(T.convertWait)}</small>`;
      msg.addEventListener('click', e => {
        if (e.target.closest('[data-mvopen]')) onOpenExternal();
      });
      playableUrl(rel).then(url => {
        if (!v.isConnected) return;
        v.src = url;
        v.play().catch(() => {});
        msg.remove();
      }, e => {
        if (!v.isConnected) return;
        msg.innerHTML = `${esc(T.cannotPlay + errText(e))}<br><button class="btn" type="button" data-mvopen="1">${esc(T.openExternal)}</button>`;
      });
    });
  }

  return { peaksOf, hueOf, waveHTML, artHTML, audioThumbHTML, playableUrl, guardVideo };
})();
