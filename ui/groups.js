// Folder groups of the group scope: cutting a sorted file list by folder, ordering the groups by path,
// and the markup of a group head. Pure functions; the collapsed set stays with the browser.
window.FolderGroups = (function () {
  'use strict';

  const T = {
    self: '直接放在这一层的文件',
    expand: '点击展开',
    collapse: '点击折叠',
    go: '进入 ›',
    goTitle: '进入这个文件夹',
    count: ' 个 · ',
  };

  /** Folder names compare as people read them: Chinese collation, digit runs by their value. */
  const COLL = new Intl.Collator('zh', { numeric: true });

  function esc(v) {
    return String(v == null ? '' : v).replace(/[&<>"]/g, c =>
      c === '&' ? '&amp;' : c === '<' ? '&lt;' : c === '>' ? '&gt;' : '&quot;');
  }

  /** Segment by segment; a path that is a prefix of the other (a parent, the root) comes first. */
  function comparePaths(a, b) {
    const x = a ? a.split('/') : [];
    const y = b ? b.split('/') : [];
    const n = Math.min(x.length, y.length);
    for (let i = 0; i < n; i++) {
      const c = COLL.compare(x[i], y[i]);
      if (c) return c;
    }
    return x.length - y.length;
  }

  const dirAt = (dirs, i) => (dirs[i] == null ? '' : dirs[i]);

  /**
   * Every folder index's place in the path order, folders that compare equal sharing one; a file's
   * folder index outside `dirs` means the root (the entry `length`). Each distinct segment is placed
   * once in the collation, so the paths compare as lists of those places: the same order as
   * comparePaths, with the collator asked about segments once rather than on every comparison.
   */
  function ranks(dirs) {
    const paths = Array.from({ length: dirs.length + 1 }, (_, i) => {
      const d = dirAt(dirs, i);
      return d ? d.split('/') : [];
    });
    const segments = [...new Set(paths.flat())].sort(COLL.compare);
    const place = new Map();
    segments.forEach((seg, k) => {
      place.set(seg, k && COLL.compare(segments[k - 1], seg) === 0 ? place.get(segments[k - 1]) : k);
    });
    const keys = paths.map(p => Int32Array.from(p, seg => place.get(seg)));
    const compareKeys = (x, y) => {
      const n = Math.min(x.length, y.length);
      for (let i = 0; i < n; i++) if (x[i] !== y[i]) return x[i] - y[i];
      return x.length - y.length;
    };
    const all = Array.from({ length: dirs.length + 1 }, (_, i) => i);
    all.sort((a, b) => compareKeys(keys[a], keys[b]));
    const rank = new Int32Array(all.length);
    all.forEach((i, k) => {
      const same = k && compareKeys(keys[all[k - 1]], keys[i]) === 0;
      rank[i] = k && (same ? rank[all[k - 1]] : rank[all[k - 1]] + 1);
    });
    return rank;
  }

  /**
   * Gathers `files` (FileRows in their sorted order) by folder index into groups ordered by folder
   * path. Answers {groups: [{dir, n, size}], files}: the files of every group not in `collapsed`,
   * group after group. Groups that compare equal keep the order of their first file. `rank`, from
   * ranks(dirs), spares comparing the paths again on every call. `keys`, if given, says where the
   * rows' folder indexes and sizes already are: row k is file idx[k], whose folder index is
   * dirOf[idx[k]] and whose Number(size) || 0 is sizeOf[idx[k]] (typed lists read in order, where
   * the rows of a sorted list lie all over memory).
   */
  function build(files, dirs, collapsed, rank, keys) {
    const n = files.length;
    const folder = new Array(n);
    const size = new Float64Array(n);
    if (keys) {
      for (let k = 0; k < n; k++) {
        const i = keys.idx[k];
        folder[k] = keys.dirOf[i];
        size[k] = keys.sizeOf[i];
      }
    } else {
      for (let k = 0; k < n; k++) {
        folder[k] = files[k][0];
        size[k] = Number(files[k][2]) || 0;
      }
    }
    const byDir = [];
    const order = [];
    // Each file's group, then each file put straight into its place: no list per group.
    const groupOf = new Int32Array(n);
    for (let k = 0; k < n; k++) {
      const d = folder[k];
      let g = byDir[d];
      if (!g) {
        const r = rank && rank[d];
        g = { dir: dirAt(dirs, d), n: 0, size: 0, rank: r === undefined ? rank && rank[dirs.length] : r, id: order.length, at: 0 };
        byDir[d] = g;
        order.push(g);
      }
      g.n += 1;
      g.size += size[k];
      groupOf[k] = g.id;
    }
    const firstSeen = order.slice();
    if (rank) order.sort((a, b) => a.rank - b.rank); // Array sort is stable
    else order.sort((a, b) => comparePaths(a.dir, b.dir));
    let shown = 0;
    for (const g of order) {
      g.at = collapsed.has(g.dir) ? -1 : shown;
      if (g.at >= 0) shown += g.n;
    }
    const list = new Array(shown);
    for (let k = 0; k < n; k++) {
      const g = firstSeen[groupOf[k]];
      if (g.at >= 0) list[g.at++] = files[k];
    }
    return { groups: order.map(g => ({ dir: g.dir, n: g.n, size: g.size })), files: list };
  }

  /** The group's folder as seen from `base`: empty for `base` itself. */
  function labelOf(dir, base) {
    if (dir === base) return '';
    if (base && dir.startsWith(base + '/')) return dir.slice(base.length + 1);
    return dir;
  }

  /**
   * Markup of one group head. `o`: {collapsed, list, icon, fmtNum, fmtSize}; in list mode the head
   * sits in a table row whose one cell spans the ten columns.
   */
  function headHTML(g, base, o) {
    const label = labelOf(g.dir, base);
    const path = label
      ? '<span class="ghp">' + label.split('/').map(part => esc(Viewer.nameText(part))).join('<i>/</i>') + '</span>'
      : '<span class="ghp self">' + T.self + '</span>';
    const go = label
      ? '<button class="ghgo" type="button" data-fd="' + esc(g.dir) + '" title="' + T.goTitle + '">' + T.go + '</button>'
      : '';
    const head = '<div class="gh' + (o.collapsed ? ' off' : '') + '" data-gdir="' + esc(g.dir) + '" title="' +
      (o.collapsed ? T.expand : T.collapse) + '"><span class="tw' + (o.collapsed ? '' : ' open') + '">▶</span>' +
      (o.icon || '') + path + '<span class="ghn">' + o.fmtNum(g.n) + T.count + o.fmtSize(g.size) + '</span>' + go + '</div>';
    return o.list ? '<tr class="ghr"><td colspan="10">' + head + '</td></tr>' : head;
  }

  return { build, ranks, headHTML, comparePaths };
})();
