// A stand-in for the host's scene commands (scene.applyCommand), for the tests of the pages'
// edits.

// The host's command rules as far as the tests need them (scene.applyCommand).
export function apply(scene, command) {
  const next = structuredClone(scene);
  run(next, command);
  next.revision = scene.revision + 1;
  return next;
}

function run(scene, command) {
  const find = (id) => {
    const node = scene.nodes.find((item) => item.id === id);
    if (!node) throw new Error(`scene_node_not_found:${id}`);
    return node;
  };
  switch (command.type) {
    case 'node.create': scene.nodes.push(structuredClone(command.node)); break;
    case 'node.update': Object.assign(find(command.nodeId), structuredClone(command.changes)); break;
    case 'node.delete':
      find(command.nodeId);
      scene.nodes = scene.nodes.filter((node) => node.id !== command.nodeId);
      scene.edges = scene.edges.filter((edge) => edge.from.nodeId !== command.nodeId && edge.to.nodeId !== command.nodeId);
      break;
    case 'node.move':
      for (const id of command.nodeIds) {
        const node = find(id);
        node.position = { x: node.position.x + command.delta.x, y: node.position.y + command.delta.y };
      }
      break;
    case 'edge.create': scene.edges.push(structuredClone(command.edge)); break;
    case 'edge.delete':
      if (!scene.edges.some((edge) => edge.id === command.edgeId)) throw new Error(`scene_edge_not_found:${command.edgeId}`);
      scene.edges = scene.edges.filter((edge) => edge.id !== command.edgeId);
      break;
    case 'camera.set': scene.camera = structuredClone(command.camera); break;
    case 'scene.batch': for (const inner of command.commands) run(scene, inner); break;
    default: throw new Error(`unknown command ${command.type}`);
  }
}
