import { createApp } from 'vue';
import App from './App.vue';
import { vDialog } from './dialog';
import { router } from './router';
import './styles.css';

createApp(App).use(router).directive('dialog', vDialog).mount('#app');
