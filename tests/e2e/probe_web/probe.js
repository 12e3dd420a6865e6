// Calls the host through the bridge and shows what comes back, for the end-to-end tests.
const show = (id, text) => { document.getElementById(id).textContent = text; };
const call = (command, payload) =>
  window.pelm.invoke('desktop_invoke', { request: { command, payload } });

document.getElementById('echo').addEventListener('click', async () => {
  const text = document.getElementById('text').value;
  try {
    show('answer', JSON.stringify(await call('echo', { text })));
  } catch (error) {
    show('error', String(error));
  }
});
document.getElementById('fail').addEventListener('click', async () => {
  try {
    show('answer', JSON.stringify(await call('fail', null)));
  } catch (error) {
    show('error', typeof error === 'string' ? error : `not a string: ${error}`);
  }
});
const record = ({ event, payload }) => {
  const list = document.getElementById('events');
  list.textContent += `${event} ${JSON.stringify(payload)}\n`;
};
window.pelm.listen('probe://event', record);
window.pelm.listen('probe://second-start', record);
document.documentElement.dataset.module = 'ran';
