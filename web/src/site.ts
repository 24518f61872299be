// The node's site name as the sidebar shows it: read at sign-in, and set again by the settings
// view once a changed name is saved, so the sidebar never shows the old one.
import { ref } from 'vue';

export const siteName = ref('');
