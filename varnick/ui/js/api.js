// The page's one way to talk to the program's local HTTP API.

export class ApiError extends Error {
  constructor(message, status, detail) {
    super(message);
    this.name = 'ApiError';
    this.status = status;   // 0 when the program could not be reached
    this.detail = detail;
  }
}

// The text to show for an error answer: a 400's "detail" as it is; a 422's
// list of failures as one sentence; plain words for the rest.
export function errorText(status, body) {
  const detail = body && typeof body === 'object' ? body.detail : undefined;
  if (status === 400 && typeof detail === 'string' && detail) return detail;
  if (status === 422) {
    if (Array.isArray(detail) && detail.length) {
      const parts = detail.map((d) => {
        const loc = Array.isArray(d && d.loc) ? d.loc.filter((p) => p !== 'body' && p !== 'query' && p !== 'path') : [];
        const msg = d && typeof d.msg === 'string' ? d.msg : 'is not valid';
        return loc.length ? `${loc.join('.')}: ${msg}` : msg;
      });
      return `The request was not accepted (${parts.join('; ')})`;
    }
    return 'The request was not accepted';
  }
  if (status === 404) return 'Not found: it may have been removed meanwhile';
  if (status === 403) return 'Lumaret refused the request';
  if (status >= 500) return 'Something went wrong inside Lumaret; see its log';
  if (typeof detail === 'string' && detail) return detail;
  return `Unexpected answer (${status})`;
}

async function request(method, path, body) {
  const init = { method, headers: { Accept: 'application/json' }, cache: 'no-store' };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch (err) {
    throw new ApiError("Can't reach Lumaret. Is it still running?", 0, null);
  }
  let data = null;
  const type = res.headers.get('Content-Type') || '';
  if (type.includes('json')) {
    try { data = await res.json(); } catch { data = null; }
  } else {
    try { await res.text(); } catch { /* body not needed */ }
  }
  if (!res.ok) throw new ApiError(errorText(res.status, data), res.status, data && data.detail);
  return data;
}

// A path segment (channel name, clip id) for a route.
export const seg = (s) => encodeURIComponent(String(s));

export const api = {
  state: () => request('GET', '/api/state'),
  addChannel: (url) => request('POST', '/api/channels', { url }),
  removeChannel: (name) => request('DELETE', `/api/channels/${seg(name)}`),
  toggleChannel: (name, enabled) => request('POST', `/api/channels/${seg(name)}/toggle`, { enabled }),
  clipNow: (name) => request('POST', `/api/channels/${seg(name)}/clip`),
  frameUrl: (name) => `/api/channels/${seg(name)}/frame`,
  clips: () => request('GET', '/api/clips'),
  deleteClip: (id) => request('DELETE', `/api/clips/${seg(id)}`),
  revealClip: (id) => request('POST', `/api/clips/${seg(id)}/reveal`),
  downloadUrl: (id) => `/download/${seg(id)}`,
  mediaUrl: (id, file, version) => `/media/${seg(id)}/${file}${version ? `?v=${encodeURIComponent(version)}` : ''}`,
  // Only the fields being changed; see the editor.
  editClip: (id, changes) => request('PATCH', `/api/clips/${seg(id)}`, changes),
  settings: () => request('GET', '/api/settings'),
  saveSettings: (values) => request('PUT', '/api/settings', values),
  vods: (name) => request('GET', `/api/channels/${seg(name)}/vods`),
  scans: () => request('GET', '/api/scans'),
  // {url | path, start, end, transcribe, max_clips}
  newScan: (scan) => request('POST', '/api/scans', scan),
  deleteScan: (id) => request('DELETE', `/api/scans/${seg(id)}`),
  clipFromScan: (id, time) => request('POST', `/api/scans/${seg(id)}/clip`, { time }),
  search: (q) => request('GET', `/api/search?q=${encodeURIComponent(q)}`),
};

// Sends a file from the user's disk as the raw body of PUT /api/upload,
// reporting the share sent so far (0..1). Resolves to {path}; abort() stops it.
export function uploadFile(file, onProgress) {
  const xhr = new XMLHttpRequest();
  const promise = new Promise((resolve, reject) => {
    xhr.open('PUT', `/api/upload?name=${encodeURIComponent(file.name)}`);
    xhr.setRequestHeader('Content-Type', 'application/octet-stream');
    xhr.setRequestHeader('Accept', 'application/json');
    xhr.upload.onprogress = (e) => { if (e.lengthComputable && onProgress) onProgress(e.loaded / e.total); };
    xhr.onload = () => {
      let data = null;
      try { data = JSON.parse(xhr.responseText); } catch { data = null; }
      if (xhr.status >= 200 && xhr.status < 300 && data && typeof data.path === 'string') resolve(data);
      else reject(new ApiError(errorText(xhr.status, data), xhr.status, data && data.detail));
    };
    xhr.onerror = () => reject(new ApiError("Can't reach Lumaret. Is it still running?", 0, null));
    xhr.onabort = () => reject(new ApiError('The upload was stopped', -1, null));
    xhr.send(file);
  });
  return { promise, abort: () => xhr.abort() };
}
