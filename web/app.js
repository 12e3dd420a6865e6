// Placeholder entry module of the workbench UI, replaced by the front end's build output.
const root = document.getElementById("root");
if (root) {
  root.dataset.ready = "true";
}
