// The project document as the pages keep it, and the scene inside it.
//
// A project's document is {id, title, canvasScene, ...}: its `title` is the project's name and
// `canvasScene` the scene drawn on the canvas. Members the pages do not know are kept.
import { newId } from '../lib/format.js';

export const NODE_TYPES = {
  note: { label: 'Note', width: 220, height: 120 },
  prompt: { label: 'Prompt', width: 260, height: 140 },
  image: { label: 'Image', width: 280, height: 200 },
  video: { label: 'Video', width: 320, height: 200 },
  audio: { label: 'Audio', width: 260, height: 90 },
  file: { label: 'File', width: 220, height: 90 },
};

export function emptyScene(projectId, title) {
  const now = new Date().toISOString();
  return {
    version: '1',
    id: `scene-${projectId}`,
    projectId,
    title: title || '',
    revision: 0,
    createdAt: now,
    updatedAt: now,
    camera: { x: 0, y: 0, zoom: 1 },
    nodes: [],
    edges: [],
    metadata: null,
  };
}

// The scene of a project record (or of a document carrying an id), made when it has none.
export function sceneOfDocument(projectId, document) {
  const scene = document && typeof document === 'object' ? document.canvasScene : null;
  if (scene && typeof scene === 'object' && Array.isArray(scene.nodes)) return scene;
  return emptyScene(projectId, document && document.title);
}

// A new document for a project, keeping the members of `base`.
export function documentWithScene(base, projectId, title, scene) {
  return { ...(base && typeof base === 'object' ? base : {}), id: projectId, title, canvasScene: scene };
}

// The title a new node of `type` gets when it is given none.
export function defaultTitle(type) {
  return (NODE_TYPES[type] || NODE_TYPES.note).label;
}

export function newNode(type, center, extra = {}) {
  const template = NODE_TYPES[type] || NODE_TYPES.note;
  const size = extra.size || { width: template.width, height: template.height };
  return {
    id: newId('node'),
    type,
    title: extra.title || defaultTitle(type),
    position: { x: Math.round(center.x - size.width / 2), y: Math.round(center.y - size.height / 2) },
    size,
    zIndex: extra.zIndex || 0,
    data: extra.data || { text: '' },
  };
}

export function newEdge(fromId, toId) {
  return { id: newId('edge'), from: { nodeId: fromId, portId: null }, to: { nodeId: toId, portId: null } };
}

// The node type that shows an asset of a kind or mime type.
export function nodeTypeForMedia(kind, mime) {
  const text = `${kind || ''} ${mime || ''}`;
  if (/image/.test(text)) return 'image';
  if (/video/.test(text)) return 'video';
  if (/audio/.test(text)) return 'audio';
  return 'file';
}

// A media node showing `asset` (an asset record) around `center`.
export function mediaNode(asset, center, zIndex = 0) {
  const type = nodeTypeForMedia(asset.kind, asset.mime);
  let size = null;
  if (asset.width > 0 && asset.height > 0 && (type === 'image' || type === 'video')) {
    // Fits 320 x 240 world units; small pictures are drawn larger so that they can be seen.
    const scale = Math.min(320 / asset.width, 240 / asset.height);
    size = { width: Math.max(40, Math.round(asset.width * scale)), height: Math.max(40, Math.round(asset.height * scale)) };
  }
  return newNode(type, center, {
    title: asset.name,
    zIndex,
    size: size || undefined,
    data: { assetId: asset.id, mime: asset.mime, name: asset.name },
  });
}

export function highestZ(scene) {
  return scene.nodes.reduce((top, node) => Math.max(top, node.zIndex || 0), 0);
}
