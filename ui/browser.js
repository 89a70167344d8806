// The browser: built once per page load by initBrowser from one payload (folder tree, filters, grid
// and list, groups, keyboard, quick view, audio player, inspector, overview and marks).
function initBrowser(DATA) {
  'use strict';

  // ==== state, formatters, folder tree and filters ====

  // ==== grid, list, groups and keyboard ====

  // ==== quick view (begin: owned by the quick-view and player code) ====

  /** Index in VIEW of the file the overlay shows; -1 until the first opening. */
  let QVI = -1;
  /** Fillings of the stage without a mount get tokens of their own, so a late mount answer is dropped. */
  let qvFills = 0;
  const QV_HINT = '｜ ← → 切换 · Esc 关闭';
  /** The flag keys of the keyboard (6 to 9 set flags 1 to 4); flag 5 has no key of its own. */
  const QV_FLAG_KEYS = { 1: '6', 2: '7', 3: '8', 4: '9' };

  const qvEl = id => document.getElementById(id);

  function qvIsOpen() {
    return qvEl('qv').classList.contains('on');
  }

  function qvFill(stage, html) {
    stage.innerHTML = html;
    stage.dataset.vt = 'qv' + (++qvFills);
  }

  function qvMountOptions(f, ext) {
    return {
      url: __fileUrl(fullOf(f)),
      treeUrl: __treeUrl(fullOf(f)),
      rel: relOf(f),
      thumb: f[5] ? thumbOf(f) : '',
      size: f[2],
      ext,
      onOpen: () => __openFile(fullOf(f)),
    };
  }

  function qvStage(f, cat, ext) {
    const stage = qvEl('qvstage');
    const kind = isVid(f) || isAud(f) ? 'none' : Viewer.kindOf(ext, cat.code);
    if (isVid(f)) {
      const poster = f[5] ? ` poster="${esc(thumbOf(f))}"` : '';
      qvFill(stage, `<video controls autoplay playsinline${poster} src="${esc(clipOf(f))}"></video>`);
      Media.guardVideo(stage.querySelector('video'), relOf(f), () => __openFile(fullOf(f)));
    } else if (isAud(f)) {
      qvFill(stage, qvAudioHTML(f));
    } else if (kind !== 'none') {
      stage.innerHTML = '';
      Viewer.mount(stage, kind, qvMountOptions(f, ext));
    } else if (f[5]) {
      qvFill(stage, `<img alt="" src="${esc(thumbOf(f))}"${f[5] === 2 ? ' class="vec"' : ''}>`);
    } else {
      qvFill(stage, `<div class="noi" style="color:${esc(cat.color)}">${esc(extOf(f))}</div>`);
    }
  }

  function qvBarHTML(f) {
    const flag = flagOf(f);
    const flags = FLAGS.map(fl => {
      const title = fl.id in QV_FLAG_KEYS ? `${fl.name}（${QV_FLAG_KEYS[fl.id]}）` : fl.name;
      return `<button type="button" data-qvflag="${fl.id}"${flag === fl.id ? ' class="on"' : ''} ` +
        `style="background:${esc(fl.color)}" title="${esc(title)}"></button>`;
    }).join('');
    return `<span class="qvstars">${starsHTML(rateOf(f))}</span><span class="qvflags">${flags}</span>`;
  }

  function qvFootHTML(f) {
    const sum = f[7];
    const dims = sum && sum[1] ? ` · ${sum[1]}×${sum[2]}` : '';
    return `${esc(dirs[f[0]] || '/')} · ${esc(fmtSize(f[2]))} · ${esc(fmtDate(f[3]))}${dims} <span class="k">${esc(QV_HINT)}</span>`;
  }

  function openQV(i) {
    if (!Number.isInteger(i) || i < 0 || i >= VIEW.length) return;
    QVI = i;
    S.cur = i;
    markState();
    updateStatus();
    const f = VIEW[i];
    const cat = cats[f[4]];
    const ext = extOf(f).toLowerCase();
    qvStage(f, cat, ext);
    if (isAud(f) && P.file !== f) playAudio(i);
    qvEl('qvname').textContent = f[1];
    qvEl('qvidx').textContent = `${i + 1} / ${fmtNum(VIEW.length)}`;
    qvEl('qvbar').innerHTML = qvBarHTML(f);
    qvEl('qvfoot').innerHTML = qvFootHTML(f);
    qvEl('qv').classList.add('on');
    renderInsp();
    syncProgress();
  }

  function closeQV() {
    const stage = qvEl('qvstage');
    qvEl('qv').classList.remove('on');
    stage.innerHTML = '';
    stage.dataset.vt = '';
  }

  /** The now-playing page of an audio file. */
  function qvAudioHTML(f) {
    const d = durOf(f);
    return `<div class="qva">${Media.artHTML(f[6], coverOf(f))}` +
      `<div class="qvat" title="${esc(f[1])}">${esc(titleOf(f))}</div>` +
      `<div class="qvas">${esc(subOf(f))}</div>` +
      `<div class="qvaw">${Media.waveHTML(peaksOf(f), f[6])}</div>` +
      `<div class="qvtime"><span id="qvcur">0:00</span><span>${d ? esc(fmtDur(d)) : ''}</span></div></div>`;
  }

  qvEl('qv').addEventListener('click', e => {
    const qv = qvEl('qv');
    if (e.target === qv || e.target.closest('#qvclose')) {
      closeQV();
      return;
    }
    if (e.target.closest('#qvprev')) {
      if (QVI > 0) openQV(QVI - 1);
      return;
    }
    if (e.target.closest('#qvnext')) {
      if (QVI + 1 < VIEW.length) openQV(QVI + 1);
      return;
    }
    const f = VIEW[QVI];
    if (!f || !e.target.closest('#qvbar')) return;
    const star = e.target.closest('[data-star]');
    const flag = e.target.closest('[data-qvflag]');
    if (star) setRate(f, Number(star.dataset.star));
    else if (flag) setFlag(f, Number(flag.dataset.qvflag));
    else return;
    openQV(QVI);
    refreshMarksInPlace();
    buildMarkFilter();
  });

  // ==== quick view (end) ====

  // ==== audio player, waveforms and hover-play (begin: owned by the quick-view and player code) ====

  const T_PLAYER = {
    converting: '格式需要转换，正在处理…',
    convertFailed: '转换失败：',
    unplayable: '这个音频放不了，可以在详情里用系统播放器打开',
    pause: '❚❚',
    play: '▶',
    inspPause: '❚❚ 暂停',
    inspPlay: '▶ 播放',
  };
  const HOVER_WAIT_MS = 260;

  /** The page's one audio element: a new file only changes its source. */
  const A = new Audio();
  A.volume = 0.85;
  /** Player state: the loaded row (not its index: filters re-order the view), the queue, looping, fallback, pending seek. */
  const P = { file: null, queue: [], loop: true, fb: false, seekTo: 0 };
  let raf = 0;
  let scrub = null;
  let hoverTimer = 0;

  const pbEl = id => document.getElementById(id);

  function playerErrText(e) {
    return e && typeof e === 'object' && 'message' in e ? String(e.message) : String(e);
  }

  function fileOfHash(h) {
    return BYHASH instanceof Map ? BYHASH.get(h) : BYHASH[h];
  }

  /** Sounds under 10 s read in tenths of a second; whole seconds would show 0:00 throughout. */
  function fmtPos(t, d) {
    return d < 10 ? `${t.toFixed(1)}s` : fmtDur(t);
  }

  function playerDuration() {
    return Number.isFinite(A.duration) && A.duration > 0 ? A.duration : durOf(P.file);
  }

  function playFile(f, ratio, keepQueue) {
    if (!f || !isAud(f)) return;
    if (!keepQueue) {
      const q = VIEW.filter(x => isAud(x));
      P.queue = q.includes(f) ? q : [f];
    }
    P.file = f;
    P.fb = false;
    P.seekTo = ratio || 0;
    A.src = audOf(f);
    A.play().catch(() => {});
    pbEl('pb').classList.add('on');
    document.documentElement.style.setProperty('--bar', '90px');
    pbEl('pbcover').innerHTML = Media.artHTML(f[6], coverOf(f));
    pbEl('pbname').textContent = titleOf(f);
    pbEl('pbname').title = f[1];
    pbEl('pbdir').textContent = subOf(f);
    pbEl('pbwave').innerHTML = Media.waveHTML(peaksOf(f), f[6]);
    pbEl('pbcur').textContent = '0:00';
    pbEl('pbdur').textContent = durOf(f) ? fmtLen(durOf(f)) : '0:00';
    for (const w of document.querySelectorAll('.wv')) {
      w.classList.remove('act');
      w.style.removeProperty('--p');
    }
    markState();
  }

  function playAudio(i, ratio) {
    playFile(VIEW[i], ratio);
  }

  function toggleAudio(f) {
    if (f && P.file === f) {
      if (A.paused) A.play().catch(() => {});
      else A.pause();
    } else {
      playFile(f);
    }
  }

  function isPlaying(f) {
    return !!f && P.file === f && !A.paused;
  }

  function syncProgress() {
    const f = P.file;
    if (!f) return;
    const d = playerDuration();
    if (!d) return;
    const t = A.currentTime || 0;
    const p = `${(Math.min(t / d, 1) * 100).toFixed(2)}%`;
    for (const w of document.querySelectorAll('.wv')) {
      if (w.dataset.wh !== f[6]) continue;
      w.style.setProperty('--p', p);
      w.classList.add('act');
    }
    pbEl('pbcur').textContent = fmtPos(t, d);
    pbEl('pbdur').textContent = fmtPos(d, d);
    const qc = document.getElementById('qvcur');
    if (qc && qvIsOpen() && VIEW[QVI] === f) qc.textContent = fmtPos(t, d);
  }

  function syncInspBtn() {
    const b = document.getElementById('iplay');
    if (b) b.textContent = S.cur >= 0 && isPlaying(VIEW[S.cur]) ? T_PLAYER.inspPause : T_PLAYER.inspPlay;
  }

  function step(d) {
    const k = P.queue.indexOf(P.file);
    if (k < 0) return;
    let n = k + d;
    if (n < 0) n = P.loop ? P.queue.length - 1 : 0;
    if (n >= P.queue.length) {
      if (!P.loop) {
        A.pause();
        return;
      }
      n = 0;
    }
    const f = P.queue[n];
    playFile(f, 0, true);
    const i = VIEW.indexOf(f);
    if (i < 0) return;
    if (qvIsOpen() && VIEW[QVI] && isAud(VIEW[QVI])) {
      openQV(i);
      return;
    }
    selectAt(i);
    const el = document.querySelector(`#body [data-i="${i}"]`);
    if (el) el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }

  function seekFromWave(w, x) {
    const f = fileOfHash(w.dataset.wh);
    if (!f) return;
    const r = w.getBoundingClientRect();
    const ratio = r.width > 0 ? Math.min(1, Math.max(0, (x - r.left) / r.width)) : 0;
    if (P.file !== f) {
      playFile(f, ratio);
      return;
    }
    if (Number.isFinite(A.duration) && A.duration > 0) A.currentTime = ratio * A.duration;
    else P.seekTo = ratio;
    if (A.paused) A.play().catch(() => {});
    syncProgress();
  }

  function closePlayer() {
    P.file = null;
    A.pause();
    A.removeAttribute('src');
    A.load();
    pbEl('pb').classList.remove('on');
    document.documentElement.style.setProperty('--bar', '0px');
    markState();
  }

  function progressFrame() {
    syncProgress();
    raf = A.paused ? 0 : requestAnimationFrame(progressFrame);
  }

  A.addEventListener('loadedmetadata', () => {
    if (P.seekTo && Number.isFinite(A.duration) && A.duration > 0) A.currentTime = P.seekTo * A.duration;
    P.seekTo = 0;
    syncProgress();
  });
  A.addEventListener('ended', () => step(1));
  A.addEventListener('play', () => {
    pbEl('pbplay').textContent = T_PLAYER.pause;
    markState();
    syncInspBtn();
    for (const v of document.querySelectorAll('video')) if (!v.muted && !v.paused) v.pause();
    cancelAnimationFrame(raf);
    raf = requestAnimationFrame(progressFrame);
  });
  A.addEventListener('pause', () => {
    pbEl('pbplay').textContent = T_PLAYER.play;
    markState();
    syncInspBtn();
    syncProgress();
  });
  // The engine cannot play it: one request for a playable copy, then go on with that.
  A.addEventListener('error', () => {
    const f = P.file;
    if (!f) return;
    if (P.fb) {
      pbEl('pbdir').textContent = T_PLAYER.unplayable;
      return;
    }
    P.fb = true;
    pbEl('pbdir').textContent = T_PLAYER.converting;
    Media.playableUrl(relOf(f)).then(url => {
      if (P.file !== f) return;
      A.src = url;
      A.play().catch(() => {});
      pbEl('pbdir').textContent = subOf(f);
    }, e => {
      if (P.file === f) pbEl('pbdir').textContent = T_PLAYER.convertFailed + playerErrText(e);
    });
  });

  // One sound at a time: an unmuted video starting anywhere pauses the player (hover videos are muted).
  document.addEventListener('play', e => {
    if (e.target instanceof HTMLVideoElement && !e.target.muted) A.pause();
  }, true);

  pbEl('pb').addEventListener('click', e => {
    const b = e.target.closest('button');
    if (!b) return;
    if (b.id === 'pbplay') {
      if (P.file) toggleAudio(P.file);
    } else if (b.id === 'pbprev') step(-1);
    else if (b.id === 'pbnext') step(1);
    else if (b.id === 'pbloop') {
      P.loop = !P.loop;
      b.classList.toggle('act', P.loop);
    } else if (b.id === 'pbclose') closePlayer();
  });
  pbEl('pbvol').addEventListener('input', e => {
    A.volume = Number(e.target.value) / 100;
  });

  // Seeking: press on any waveform of a file, drag with the button held (also outside it), release anywhere.
  document.addEventListener('pointerdown', e => {
    if (e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey) return;
    const w = e.target instanceof Element ? e.target.closest('.wv[data-wh]') : null;
    if (!w) return;
    scrub = w;
    seekFromWave(w, e.clientX);
  });
  document.addEventListener('pointermove', e => {
    if (!scrub) return;
    if (e.buttons & 1) seekFromWave(scrub, e.clientX);
    else scrub = null;
  });
  document.addEventListener('pointerup', () => {
    scrub = null;
  });

  // Hover-play: a muted, looping preview once the pointer has rested on a video card.
  function startHover(card) {
    const th = card.querySelector('.th');
    if (!card.isConnected || !th || th.querySelector('video')) return;
    const v = document.createElement('video');
    v.muted = true;
    v.loop = true;
    v.playsInline = true;
    v.addEventListener('playing', () => v.classList.add('on'), { once: true });
    v.src = card.dataset.clip;
    th.appendChild(v);
    v.play().catch(() => {});
  }

  function stopHover(card) {
    const v = card.querySelector('.th > video');
    if (!v) return;
    v.pause();
    v.removeAttribute('src');
    v.load();
    v.remove();
  }

  pbEl('body').addEventListener('mouseover', e => {
    const card = e.target instanceof Element ? e.target.closest('.it[data-clip]') : null;
    if (!card) return;
    clearTimeout(hoverTimer);
    hoverTimer = setTimeout(() => startHover(card), HOVER_WAIT_MS);
  });
  pbEl('body').addEventListener('mouseout', e => {
    const card = e.target instanceof Element ? e.target.closest('.it[data-clip]') : null;
    if (!card || (e.relatedTarget instanceof Node && card.contains(e.relatedTarget))) return;
    clearTimeout(hoverTimer);
    stopHover(card);
  });

  // ==== audio player (end) ====

  // ==== inspector, overview and marks ====

  // ==== start ====
}
