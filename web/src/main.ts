// First, so the first view's requests leave before the rest of the code is set up.
import './boot';
import { createApp } from 'vue';
import App from './App.vue';
import { vDialog } from './dialog';
import { endEarly } from './early';
import { router } from './router';
import { whenLoadsIdle } from './useLoad';
import './styles.css';

createApp(App).use(router).directive('dialog', vDialog).mount('#app');
// Once the first view has its data, every later call asks the node afresh.
void router
  .isReady()
  .then(() => whenLoadsIdle())
  .then(endEarly);
