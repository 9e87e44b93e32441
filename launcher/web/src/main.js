import { mount } from 'svelte';
import './app.css';
import AppRoot from './AppRoot.svelte';

mount(AppRoot, { target: /** @type {HTMLElement} */ (document.getElementById('app')) });
