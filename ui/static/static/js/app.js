// Placeholder until the console build replaces this tree.
const root = document.getElementById('app');
if (root) {
  root.dataset.path = window.location.pathname;
}
