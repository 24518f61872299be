// Imported first by the entry: sends the first view's requests (early.ts) before the rest of the
// application's code is set up.
import { startEarly } from './early';

startEarly(location.hash, document.cookie);
