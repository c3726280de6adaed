import { log } from './native.js';

document.getElementById('app').textContent = 'Tressidor Diagnostics';
log('page started');
